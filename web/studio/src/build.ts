// Outside addresses from the program's build settings (empty when the page was
// built without them).
declare const __QS_STUDIO_URL__: string;
declare const __QS_LIBRARY_URL__: string;

// The studio's web address: "Open in the browser" of the account.
export const studioUrl: string = __QS_STUDIO_URL__;
// The recipients' library web address: recipients' links are this, "/#" and the link's token.
export const libraryUrl: string = __QS_LIBRARY_URL__;

// A recipient's link from its token; null without the address or a token.
export function recipientLink(token: string | null | undefined, base: string = libraryUrl): string | null {
  if (!base || !token) return null;
  return `${base}/#${token}`;
}

// The token of a link address the service gave: everything after its "#".
export function tokenOf(linkUrl: string | null | undefined): string | null {
  if (!linkUrl) return null;
  const hash = linkUrl.indexOf('#');
  return hash >= 0 && hash + 1 < linkUrl.length ? linkUrl.slice(hash + 1) : null;
}
