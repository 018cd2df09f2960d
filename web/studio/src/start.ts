// What the page decides as it starts: its language, the preferences it tells
// the desktop program, and the base of its router.

export type Locale = 'pl' | 'en';
export type Theme = 'system' | 'light' | 'dark';
export type DesktopPreferences = { locale: Locale | null; theme: Theme | null };

export const STORED_LOCALE = 'quillaron-locale';
export const STORED_THEME = 'quillaron-studio-theme';

const isLocale = (v: unknown): v is Locale => v === 'pl' || v === 'en';
const isTheme = (v: unknown): v is Theme => v === 'system' || v === 'light' || v === 'dark';

// The stored choice where it is one; else Polish for a Polish browser, else English.
export function language(stored: string | null, browser: string | undefined): Locale {
  if (isLocale(stored)) return stored;
  return browser?.toLowerCase().startsWith('pl') ? 'pl' : 'en';
}

// For each of locale and theme: the desktop has none and the page has one, so
// the page tells it; or the desktop has one the page has not stored, so the page
// stores it. `tell` is null when there is nothing to tell.
export function reconcile(
  desktop: Partial<DesktopPreferences> | undefined,
  stored: { locale: string | null; theme: string | null },
): { tell: Partial<DesktopPreferences> | null; store: Partial<DesktopPreferences> } {
  const tell: Partial<DesktopPreferences> = {};
  const store: Partial<DesktopPreferences> = {};
  if (!desktop) return { tell: null, store };
  if (desktop.locale == null && isLocale(stored.locale)) tell.locale = stored.locale;
  else if (isLocale(desktop.locale) && desktop.locale !== stored.locale) store.locale = desktop.locale;
  if (desktop.theme == null && isTheme(stored.theme)) tell.theme = stored.theme;
  else if (isTheme(desktop.theme) && desktop.theme !== stored.theme) store.theme = desktop.theme;
  return { tell: Object.keys(tell).length > 0 ? tell : null, store };
}

// The studio's slug from an address "/s/<slug>/…": trimmed, lower case, 1 to 40 characters.
export function slugOf(pathname: string): string | null {
  if (!pathname.startsWith('/s/')) return null;
  const slug = decodeURIComponent(pathname.slice(3).split('/')[0] ?? '').trim().toLowerCase();
  return slug.length >= 1 && slug.length <= 40 ? slug : null;
}

export const routerBase = (pathname: string) => {
  const slug = slugOf(pathname);
  return slug === null ? '/' : `/s/${slug}`;
};

const SYSTEM_DARK = '(prefers-color-scheme: dark)';

// The document's theme: the stored choice, else the system's.
export function applyTheme(stored: string | null, win: Window = window) {
  const dark = stored === 'dark' || (stored !== 'light' && win.matchMedia?.(SYSTEM_DARK).matches === true);
  win.document.documentElement.dataset.theme = dark ? 'dark' : 'light';
}

// Applies the theme now and again whenever the system's setting changes (the
// choice is read afresh each time); gives the function that stops following.
export function followTheme(win: Window, stored: () => string | null): () => void {
  const apply = () => applyTheme(stored(), win);
  apply();
  const media = win.matchMedia?.(SYSTEM_DARK);
  media?.addEventListener?.('change', apply);
  return () => media?.removeEventListener?.('change', apply);
}
