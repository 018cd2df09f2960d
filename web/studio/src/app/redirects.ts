// Where the router sends an address before any screen: the browser version's
// sign-in pages go to the program's welcome page (outside the router), older
// addresses to their screens, and anything unknown to the libraries.

// Addresses only the browser version serves; the program has its own welcome page.
export const browserOnly = ['/login', '/register', '/register/confirm', '/password/forgot', '/password/reset', '/device/authorize'];
export const WELCOME = '/__desktop/welcome';

export type Redirect = { to: string; outside: boolean } | null;

// `known` tells whether a screen answers the path (after the redirects).
export function redirectFor(pathname: string, known: (path: string) => boolean): Redirect {
  const path = pathname.length > 1 ? pathname.replace(/\/+$/, '') : pathname;
  if (browserOnly.includes(path)) return { to: WELCOME, outside: true };
  if (path === '/publications') return { to: '/metrics?tab=publications', outside: false };
  if (path === '/site') return { to: '/', outside: false };
  const integration = /^\/integrations(?:\/([^/]+))?$/.exec(path);
  if (integration) return { to: integration[1] ? `/addons/${integration[1]}` : '/addons', outside: false };
  if (!known(path)) return { to: '/libraries', outside: false };
  return null;
}
