// The API paths the page reads and writes. Reads are written exactly as the
// desktop program's mirror stores them (query order included), so the same
// screens work offline from the mirror.
export const STUDIO = '/v1/studio';
export const MEDIA_PAGE = 200;

export const paths = {
  session: `${STUDIO}/session`,
  memberships: `${STUDIO}/memberships`,
  switchStudio: `${STUDIO}/session/switch`,
  storage: `${STUDIO}/storage`,
  dashboard: `${STUDIO}/dashboard`,
  onboarding: `${STUDIO}/onboarding`,
  libraries: `${STUDIO}/libraries`,
  librariesWithArchived: `${STUDIO}/libraries?archived=include`,
  library: (l: string) => `${STUDIO}/libraries/${l}`,
  albums: (l: string) => `${paths.library(l)}/albums`,
  albumsWithArchived: (l: string) => `${paths.library(l)}/albums?archived=include`,
  album: (l: string, a: string) => `${paths.albums(l)}/${a}`,
  galleries: (l: string, a: string) => `${paths.album(l, a)}/galleries`,
  galleriesWithArchived: (l: string, a: string) => `${paths.album(l, a)}/galleries?archived=include`,
  gallery: (l: string, a: string, g: string) => `${paths.galleries(l, a)}/${g}`,
  media: (l: string, a: string, g: string) => `${paths.gallery(l, a, g)}/media`,
  // One stored page of a gallery's media: "?limit=200&status=ready" and so on.
  mediaPage: (l: string, a: string, g: string, status: 'ready' | 'deleted') =>
    `${paths.media(l, a, g)}?limit=${MEDIA_PAGE}&status=${status}`,
  mediaItem: (l: string, a: string, g: string, m: string) => `${paths.media(l, a, g)}/${m}`,
  // A photo's bytes through the program: the thumbnail, or the original; `version` keeps caches apart.
  mediaContent: (l: string, a: string, g: string, m: string, version: number, thumb: boolean) =>
    `${paths.mediaItem(l, a, g, m)}/content?${thumb ? 'variant=thumb&' : ''}v=${version}`,
  recipients: `${STUDIO}/recipients`,
  recipientsWithStatus: (status: string) => `${STUDIO}/recipients?status=${status}`,
  recipient: (r: string) => `${STUDIO}/recipients/${r}`,
  accesses: (l: string) => `${paths.library(l)}/accesses`,
  access: (l: string, x: string) => `${paths.accesses(l)}/${x}`,
  translations: (kind: string, id: string) => `${STUDIO}/translations/${kind}/${id}`,
  mediaPlace: (m: string) => `/__desktop/media/${m}/place`,
  journal: '/__desktop/journal',
  state: '/__desktop/state',
  ready: '/__desktop/ready',
};

// Cursors the page follows: letters, digits and "-", "_", ".", "~", ":".
export const isCursor = (value: unknown): value is string =>
  typeof value === 'string' && value.length > 0 && value.length <= 512 && /^[A-Za-z0-9\-_.~:]+$/.test(value);
