// The router's redirects and the connection widget's texts, in both languages.
import { describe, expect, it } from 'vitest';
import { connectionLine, connectionMenu, connectionTip, localTime } from '../src/app/connection';
import { textsFor } from '../src/texts';
import { redirectFor } from '../src/app/redirects';
import { startState, type DesktopState } from '../src/desktop';

describe('the redirect table', () => {
  const known = (path: string) => ['/', '/libraries', '/metrics', '/addons', '/addons/:id', '/libraries/x'].some((p) => p === path || (p === '/addons/:id' && /^\/addons\/[^/]+$/.test(path)));
  it.each([
    ['/login', '/__desktop/welcome', true],
    ['/register', '/__desktop/welcome', true],
    ['/register/confirm', '/__desktop/welcome', true],
    ['/password/forgot', '/__desktop/welcome', true],
    ['/password/reset/', '/__desktop/welcome', true],
    ['/device/authorize', '/__desktop/welcome', true],
    ['/publications', '/metrics?tab=publications', false],
    ['/site', '/', false],
    ['/integrations', '/addons', false],
    ['/integrations/calendar', '/addons/calendar', false],
    ['/nowhere/at/all', '/libraries', false],
    ['/registered', '/libraries', false],
  ])('%s goes to %s', (path, to, outside) => {
    expect(redirectFor(path, known)).toEqual({ to, outside });
  });
  it.each(['/', '/libraries', '/libraries/x', '/addons/tip-jar'])('%s is a screen of its own', (path) => {
    expect(redirectFor(path, known)).toBeNull();
  });
});

const state = (change: Partial<DesktopState>): DesktopState => ({ ...startState(), ...change });
const en = textsFor('en');
const pl = textsFor('pl');

describe('the connection widget', () => {
  it.each([
    { name: 'online, nothing waits', s: {}, en: 'Online', pl: 'Online' },
    { name: 'changes sending online', s: { pending: 3 }, en: 'Online · sending changes…', pl: 'Online · wysyłanie zmian…' },
    { name: 'one change offline', s: { online: false, pending: 1 }, en: 'Offline · 1 change waiting', pl: 'Offline · 1 zmiana czeka' },
    { name: 'a few changes offline', s: { online: false, pending: 3 }, en: 'Offline · 3 changes waiting', pl: 'Offline · 3 zmiany czekają' },
    { name: 'many changes offline', s: { online: false, pending: 5 }, en: 'Offline · 5 changes waiting', pl: 'Offline · 5 zmian czeka' },
    { name: 'twenty-two changes offline', s: { online: false, pending: 22 }, en: 'Offline · 22 changes waiting', pl: 'Offline · 22 zmiany czekają' },
    { name: 'paused, none waiting', s: { uploadsPaused: true }, en: 'Online · sending is paused', pl: 'Online · wysyłanie wstrzymane' },
    {
      name: 'paused with one photo',
      s: { uploadsPaused: true, uploadsWaiting: 1 },
      en: 'Online · sending is paused — 1 photo waits',
      pl: 'Online · wysyłanie wstrzymane — czeka 1 zdjęcie',
    },
    {
      name: 'paused with twelve photos',
      s: { uploadsPaused: true, uploadsWaiting: 12 },
      en: 'Online · sending is paused — 12 photos wait',
      pl: 'Online · wysyłanie wstrzymane — czeka 12 zdjęć',
    },
    { name: 'sending photos', s: { uploadsWaiting: 2 }, en: 'Online · sending 2 photos', pl: 'Online · wysyłanie 2 zdjęć' },
    { name: 'sending one photo', s: { uploadsWaiting: 1 }, en: 'Online · sending 1 photo', pl: 'Online · wysyłanie 1 zdjęcia' },
    { name: 'photos waiting offline', s: { online: false, uploadsWaiting: 4 }, en: 'Offline · 4 photos waiting', pl: 'Offline · 4 zdjęcia czekają' },
    { name: 'photos of local galleries', s: { uploadsLocal: 1 }, en: 'Online · 1 photo waits for “Synchronise”', pl: 'Online · 1 zdjęcie czeka na „Synchronizuj”' },
    { name: 'failed photos', s: { uploadsFailed: 5 }, en: 'Online · 5 photos not sent', pl: 'Online · 5 zdjęć niewysłanych' },
    { name: 'failed operations', s: { failed: 2 }, en: 'Online · 2 not sent', pl: 'Online · niewysłane: 2' },
    {
      name: 'everything at once, offline',
      s: { online: false, pending: 2, uploadsWaiting: 1, uploadsLocal: 3, uploadsFailed: 1, failed: 1 },
      en: 'Offline · 2 changes waiting · 1 photo waiting · 3 photos wait for “Synchronise” · 1 photo not sent · 1 not sent',
      pl: 'Offline · 2 zmiany czekają · 1 zdjęcie czeka · 3 zdjęcia czekają na „Synchronizuj” · 1 zdjęcie niewysłane · niewysłane: 1',
    },
  ])('$name', ({ s, en: english, pl: polish }) => {
    expect(connectionLine(state(s), en)).toBe(english);
    expect(connectionLine(state(s), pl)).toBe(polish);
  });

  it('says in its tooltip where the data comes from, and that some changes failed', () => {
    const copy = '2025-06-01T12:05:00.000Z';
    const shown = localTime(copy)!;
    expect(shown).toMatch(/^2025-06-0[12] \d\d:\d5$/);
    expect(connectionTip(state({}), en)).toBe('Connected. Data comes straight from the server.');
    expect(connectionTip(state({ online: false }), en)).toBe('No connection. Your changes are saved here and sent later.');
    expect(connectionTip(state({ online: false, mirroredAt: copy, failed: 1 }), en)).toBe(
      `No connection — you are looking at the state from ${shown}. Your changes are saved here and sent later. Some changes could not be sent — see App Settings.`,
    );
    expect(connectionTip(state({ online: false, mirroredAt: copy }), pl)).toBe(
      `Brak połączenia — oglądasz stan z ${shown}. Twoje zmiany są zapisywane tutaj i wysyłane później.`,
    );
    // A copy time that is no time says only that there is no connection.
    expect(connectionTip(state({ online: false, mirroredAt: 'yesterday' }), en)).toBe('No connection. Your changes are saved here and sent later.');
  });

  it('offers to synchronise the local elements and to pause or resume sending', () => {
    expect(connectionMenu(state({}), en)).toEqual([
      { label: 'Synchronise everything', disabled: true, action: 'sync' },
      { label: 'Pause sending', disabled: false, action: 'pause' },
    ]);
    expect(connectionMenu(state({ local: ['/v1/studio/libraries/a', '/v1/studio/libraries/b'], uploadsPaused: true }), pl)).toEqual([
      { label: 'Synchronizuj wszystko (2)', disabled: false, action: 'sync' },
      { label: 'Wznów wysyłanie', disabled: false, action: 'resume' },
    ]);
  });
});
