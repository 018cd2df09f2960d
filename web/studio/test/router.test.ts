// The router's real screen list: every screen of the studio answers its
// address below "/s/<slug>/", older addresses lead to their screens, and
// anything else lands on the libraries.
import { beforeAll, describe, expect, it, vi } from 'vitest';
import type { redirectFor as RedirectFor } from '../src/app/redirects';

let isKnown: (path: string) => boolean;
let redirectFor: typeof RedirectFor;
let routerBase: (pathname: string) => string;

beforeAll(async () => {
  // The page's singletons read the document and the storage as they load.
  const storage = new Map<string, string>();
  vi.stubGlobal('localStorage', { getItem: (k: string) => storage.get(k) ?? null, setItem: (k: string, v: string) => storage.set(k, v) });
  vi.stubGlobal('document', { documentElement: { dataset: {}, style: {} }, addEventListener: () => undefined, cookie: '' });
  vi.stubGlobal('window', { addEventListener: () => undefined });
  vi.stubGlobal('navigator', { language: 'en' });
  ({ isKnown } = await import('../src/app/screens'));
  ({ redirectFor } = await import('../src/app/redirects'));
  ({ routerBase } = await import('../src/start'));
});

describe('the screens of the studio', () => {
  it.each([
    '/',
    '/libraries',
    '/libraries/L',
    '/libraries/L/albums/A',
    '/libraries/L/albums/A/galleries/G',
    '/folders',
    '/recipients',
    '/recipients/R',
    '/links',
    '/licenses',
    '/licenses/X',
    '/calendar',
    '/card',
    '/settings',
    '/metrics',
    '/usage',
    '/plans',
    '/people',
    '/addons',
    '/addons/lightroom',
    '/account',
    '/studios',
    '/publications/P',
    '/invite',
    '/account/email',
    '/onboarding',
  ])('%s has its screen under the studio base', (path) => {
    expect(routerBase(`/s/demo-studio${path}`)).toBe('/s/demo-studio');
    expect(isKnown(path)).toBe(true);
    expect(redirectFor(path, isKnown)).toBeNull();
  });

  it.each([
    ['/publications', '/metrics?tab=publications'],
    ['/site', '/'],
    ['/integrations', '/addons'],
    ['/integrations/calendar', '/addons/calendar'],
    ['/nothing-here', '/libraries'],
    ['/recipients/R/more', '/libraries'],
  ])('%s leads to %s', (path, to) => {
    expect(redirectFor(path, isKnown)).toEqual({ to, outside: false });
  });
});
