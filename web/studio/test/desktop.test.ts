import { describe, expect, it, vi } from 'vitest';
import { createDesktopState, fromStateDocument, markOf, startState } from '../src/desktop';

const challenge = 'ab'.repeat(32);

describe('the desktop state from the state document', () => {
  it('reads every field, keeping only whole counts above 0 and text list elements', () => {
    const state = fromStateDocument(
      { ...startState(), online: false, mirroredAt: '2025-01-01T00:00:00.000Z' },
      {
        online: true,
        pending: 3,
        failed: 1.5,
        uploads: { waiting: 4, failed: -2, local: '7', paused: 'true' },
        version: '0.3.0',
        local: ['/v1/studio/libraries/L', 7, null],
        sending: [],
        waiting: ['/a'],
        queued: ['access:X:edit'],
        lightroomRequest: { challenge, pluginVersion: '1.2', deviceName: 9 },
        update: { version: '0.4.0' },
      },
    );
    expect(state).toEqual({
      online: true,
      mirroredAt: '2025-01-01T00:00:00.000Z',
      pending: 3,
      failed: 0,
      uploadsWaiting: 4,
      uploadsFailed: 0,
      uploadsLocal: 0,
      uploadsPaused: false,
      version: '0.3.0',
      local: ['/v1/studio/libraries/L'],
      sending: [],
      waiting: ['/a'],
      queued: ['access:X:edit'],
      lightroomRequest: { challenge, pluginVersion: '1.2', deviceName: '' },
      updateReady: '0.4.0',
    });
  });

  it.each([
    { name: 'never takes the page offline', doc: { online: false }, check: { online: true } },
    { name: 'a challenge in upper case is no request', doc: { lightroomRequest: { challenge: challenge.toUpperCase() } }, check: { lightroomRequest: null } },
    { name: 'a short challenge is no request', doc: { lightroomRequest: { challenge: 'ab' } }, check: { lightroomRequest: null } },
    { name: 'an empty update version is no update', doc: { update: { version: '' } }, check: { updateReady: null } },
    { name: 'paused only when exactly true', doc: { uploads: { paused: true } }, check: { uploadsPaused: true } },
  ])('$name', ({ doc, check }) => {
    expect(fromStateDocument(startState(), doc)).toMatchObject(check);
  });

  it('an unreadable document changes nothing', () => {
    const current = { ...startState(), pending: 2 };
    for (const doc of [null, 'x', [1], 7]) expect(fromStateDocument(current, doc)).toBe(current);
  });
});

describe('announcing changes', () => {
  it('tells subscribers only when a value changed, lists by element and the request by its challenge', () => {
    const store = createDesktopState();
    const heard = vi.fn();
    store.subscribe(heard);
    const doc = { local: ['/x'], lightroomRequest: { challenge, deviceName: 'Mac' } };
    store.fromDocument(doc);
    store.fromDocument({ local: ['/x'], lightroomRequest: { challenge, deviceName: 'Other name' } });
    expect(heard).toHaveBeenCalledTimes(1);
    store.fromDocument({ local: ['/x', '/y'], lightroomRequest: { challenge } });
    expect(heard).toHaveBeenCalledTimes(2);
    store.update({ online: true });
    expect(heard).toHaveBeenCalledTimes(2);
    store.update({ online: false });
    expect(heard).toHaveBeenCalledTimes(3);
  });
});

describe('the mark of an element', () => {
  const L = '/v1/studio/libraries/L';
  const A = `${L}/albums/A`;
  const G = `${A}/galleries/G`;
  it.each([
    { name: 'a local library marks what lies in it', state: { local: [L] }, element: G, mark: 'local' },
    { name: 'a local gallery leaves its album', state: { local: [G] }, element: A, mark: 'synced' },
    { name: 'a library whose id begins the same is not above', state: { local: [`${L}2`] }, element: `${L}2x`, mark: 'synced' },
    { name: 'sending below', state: { sending: [G] }, element: L, mark: 'sending' },
    { name: 'sending above', state: { sending: [L] }, element: G, mark: 'sending' },
    { name: 'waiting below', state: { waiting: [G] }, element: A, mark: 'waiting' },
    { name: 'waiting above does not count', state: { waiting: [L] }, element: G, mark: 'synced' },
    { name: 'local wins over sending and waiting', state: { local: [A], sending: [A], waiting: [A] }, element: A, mark: 'local' },
    { name: 'sending wins over waiting', state: { sending: [G], waiting: [G] }, element: G, mark: 'sending' },
  ])('$name', ({ state, element, mark }) => {
    expect(markOf(element, { local: [], sending: [], waiting: [], ...state })).toBe(mark);
  });
});
