// The router's real screen list: every screen of the studio answers its
// address below "/s/<slug>/", older addresses lead to their screens, and
// anything else lands on the libraries.
import { describe, expect, it } from 'vitest';
import { isKnown } from '../src/app/screens';
import { redirectFor } from '../src/app/redirects';
import { routerBase } from '../src/start';

// Nothing of the page runs as its modules load: the screens import in a plain
// test, with no document, window or storage.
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
