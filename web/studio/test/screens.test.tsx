// The screens' shared rules and what they show, rendered to markup from a
// query cache filled with answers (no browser needed).
import { QueryClient } from '@tanstack/react-query';
import type { ReactNode } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it, vi } from 'vitest';
import { recipientLink, tokenOf } from '../src/build';
import { ApiError, createClient } from '../src/client';
import { contracts, type Access } from '../src/contracts';
import { createDesktopState, type DesktopState } from '../src/desktop';
import { api, paths } from '../src/paths';
import { composes, queueOffline } from '../src/queue';
import { routeTable, sample, samplePath } from '../src/routes';
import { composerKnows, ErrorNotice, gate, NeedsService, queuedActions, refreshAfter, sendWrite } from '../src/screens/kit';
import { testKit } from './support/kit';
import { onScreen, type ScreenOptions } from './support/screen';
import { LinkRow, LinksScreen } from '../src/screens/links';
import { afterForMove, GalleryMoves } from '../src/screens/album_sections';
import { uploadVideo } from '../src/screens/gallery_sections';
import { funnelShares } from '../src/screens/metrics';
import { slugFrom } from '../src/screens/onboarding';
import { isSlug, newBase, setPreference } from '../src/screens/studio_settings';
import { openPaymentPage, share } from '../src/screens/usage';
import { canAbandon, canRestore } from '../src/screens/publication';
import { recipientChanges, RecipientsScreen } from '../src/screens/recipients';
import { documentToSave, SettingsForm } from '../src/screens/settings_form';
import { reads } from '../src/reads';

const L = sample.libraryId;
const A = sample.albumId;
const G = sample.galleryId;

const access: Access = {
  accessId: sample.accessId,
  credentialId: sample.credentialId,
  libraryId: L,
  title: "Anna's link",
  grants: [],
  startsAt: null,
  expiresAt: null,
  recipientIds: [sample.recipientId],
  capabilities: ['view', 'download'],
  entryPoint: { type: 'library', libraryId: L },
  requiresIdentity: false,
  status: 'active',
  accessStatus: 'active',
  revision: 1,
  selectorHint: 'a1b2c3d4',
  accessCode: null,
  linkUrl: 'https://view.example.test/#tok-anna',
  revokedAt: null,
  createdAt: '2025-03-01T09:00:00.000Z',
  state: 'active',
};

const envelope = (data: unknown) => ({ data, meta: { correlationId: 'c-1' } });

// Renders `node` with the answers in the cache and the desktop state given.
function render(node: ReactNode, options: ScreenOptions = {}) {
  return renderToStaticMarkup(onScreen(node, options).element);
}

describe('which writes the offline composer takes', () => {
  it('is known to the screens exactly as the composer knows it, for every write of the route table', () => {
    const writes = routeTable.filter((entry) => entry.method !== 'GET');
    const disagreements = writes
      .map((entry) => ({ entry: entry.name, method: entry.method, path: samplePath(entry) }))
      .filter(({ method, path }) => composerKnows(method, path) !== composes(method, path));
    expect(disagreements).toEqual([]);
    // Both kinds are there: the table is not all one or the other.
    expect(writes.some((entry) => composes(entry.method, samplePath(entry)))).toBe(true);
    expect(writes.some((entry) => !composes(entry.method, samplePath(entry)))).toBe(true);
  });

  it.each([
    ['a local library, a write the composer knows', 'local', 'PATCH', paths.library(L), false],
    ['a local library, a write it does not know', 'local', 'PUT', `${paths.library(L)}/password-policy`, true],
    ['a synchronised library, a write it does not know', 'synced', 'PUT', `${paths.library(L)}/password-policy`, false],
    ['a local gallery, a setting', 'local', 'PUT', api.setting('watermark', L, A, G), true],
    ['a local library, a link block', 'local', 'POST', `${api.credential(L, 'x', 'c')}/status`, false],
    ['a local library, a short link', 'local', 'POST', api.shortLink(L, 'x'), true],
  ] as const)('%s', (_name, mark, method, path, disabled) => {
    expect(gate(mark, method, path).disabled).toBe(disabled);
  });
});

describe('writes from the screens', () => {
  it('carry a fresh operation key each time and the revision the person saw', async () => {
    const bodies: Record<string, unknown>[] = [];
    const fetch = vi.fn(async (_path: string, init: RequestInit = {}) => {
      bodies.push(JSON.parse(String(init.body)));
      return new Response(JSON.stringify(envelope({ ...access })), { status: 200 });
    });
    const kit = testKit({ api: createClient({ fetch }), desktop: createDesktopState(), locale: 'en' });
    const write = { method: 'PATCH' as const, path: paths.access(L, access.accessId), body: { expectedRevision: 1, title: 'New' }, touches: [] };
    await sendWrite(kit, contracts.access, write);
    await sendWrite(kit, contracts.access, write);
    expect(bodies[0]).toMatchObject({ expectedRevision: 1, title: 'New' });
    expect(bodies[0].operationKey).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(bodies[1].operationKey).not.toBe(bodies[0].operationKey);
  });

  it('send images as bytes with the key in a header', async () => {
    const sent: RequestInit[] = [];
    const fetch = vi.fn(async (_path: string, init: RequestInit = {}) => {
      sent.push(init);
      return new Response(JSON.stringify(envelope({ enabled: false, message: null, revision: 1 })), { status: 200 });
    });
    const kit = testKit({ api: createClient({ fetch }), desktop: createDesktopState(), locale: 'en', newKey: () => 'k-1' });
    const bytes = new Uint8Array([137, 80, 78, 71]).buffer;
    await sendWrite(kit, contracts.switchable, { method: 'PUT', path: api.logo, bytes: { data: bytes, contentType: 'image/png' }, touches: [] });
    expect(sent[0].body).toBe(bytes);
    expect((sent[0].headers as Record<string, string>)['x-quillaron-operation-key']).toBe('k-1');
    expect((sent[0].headers as Record<string, string>)['content-type']).toBe('image/png');
  });

  it('that the composer does not know fail offline with OFFLINE, which the screen shows by its code', async () => {
    const fetch = vi.fn(
      async () =>
        new Response(JSON.stringify({ error: { code: 'INTERNAL_ERROR', message: 'Offline' }, meta: { correlationId: 'desktop' } }), {
          status: 503,
          headers: { 'x-quillaron-offline': '1' },
        }),
    );
    const queueOffline = vi.fn(async () => null);
    const kit = testKit({ api: createClient({ fetch, loadComposer: async () => ({ queueOffline }) }), desktop: createDesktopState(), locale: 'pl' });
    const error = await sendWrite(kit, contracts.licenseChoice, { method: 'PUT', path: api.setting('license', L), body: { licenseId: null }, touches: [] }).catch(
      (e: unknown) => e,
    );
    expect(queueOffline).toHaveBeenCalledOnce();
    expect(error).toBeInstanceOf(ApiError);
    const shown = render(<ErrorNotice error={error} />, { locale: 'pl' });
    expect(shown).toContain('data-code="OFFLINE"');
    expect(shown).toContain('Offline: to wymaga połączenia');
  });

  it.each([
    ['the answers it names, and what lies below them', [paths.accesses(L)], [paths.accesses(L), paths.access(L, 'x')]],
    ['every cached answer when it names none', undefined, [paths.accesses(L), paths.access(L, 'x'), paths.media(L, A, G), paths.libraries]],
  ])('make the screens read again %s', async (_name, touches, stale) => {
    const queries = new QueryClient();
    // The gallery's photos are cached under their path and the tab.
    const keys = [[paths.accesses(L)], [paths.access(L, 'x')], [paths.media(L, A, G), 'ready'], [paths.libraries]];
    for (const key of keys) queries.setQueryData(key, {});
    await refreshAfter(queries, { touches });
    const old = keys.filter((key) => queries.getQueryState(key)?.isInvalidated).map((key) => key[0]);
    expect(old).toEqual(stale);
  });

  it.each([
    ['rate limited, 61 s', 'RATE_LIMITED', 61, 'Wait 2 minutes and try again'],
    ['rate limited, no wait given', 'RATE_LIMITED', null, 'Wait 1 minute and try again'],
    ['a conflict', 'CONFLICT', null, 'changed in the meantime'],
    ['an unknown code', 'SLUG_TAKEN', null, 'Another studio has that address'],
  ])('show %s by its code', (_name, code, retryAfterSeconds, text) => {
    const error = new ApiError({ status: 409, code, message: 'Another studio has that address', correlationId: 'c', retryAfterSeconds });
    const shown = render(<ErrorNotice error={error} />);
    expect(shown).toContain(`data-code="${code}"`);
    expect(shown).toContain(text);
  });
});

describe('queued link actions', () => {
  const row = (state: Partial<DesktopState>, locale: 'en' | 'pl' = 'en') =>
    render(
      <ul>
        <LinkRow access={access} opens="Weddings" forWhom="Anna Nowak" />
      </ul>,
      { state, locale, answers: { [api.shortLinks(L)]: [] } },
    );

  it('show as queued while the state document lists their marks, and no longer once it drops them', () => {
    const marks = [`access:${access.accessId}:block`, `access:${access.accessId}:edit`, 'access:someone-else:revoke'];
    const queued = row({ queued: marks });
    expect(queued).toContain('data-queued="block"');
    expect(queued).toContain('data-queued="edit"');
    expect(queued).not.toContain('data-queued="revoke"');
    expect(row({ queued: marks }, 'pl')).toContain('W kolejce: blokada');
    expect(row({ queued: [] })).not.toContain('data-queued');
  });

  it('on Links come from each library\'s list of links, the answer the offline composer changes', async () => {
    const X = access.accessId;
    const journal = vi.fn(async () => new Response('{"pending":1}', { status: 200 }));
    const io = {
      fetch: async (path: string) => {
        if (path === paths.journal) return journal();
        if (path === paths.accesses(L)) return new Response(JSON.stringify(envelope([access])), { status: 200 });
        // The link's own answer is not kept on this computer.
        return new Response(JSON.stringify({ error: { code: 'INTERNAL_ERROR', message: 'Offline' } }), { status: 503, headers: { 'x-quillaron-offline': '1' } });
      },
    };
    const body = JSON.stringify({ operationKey: 'k', status: 'blocked', expectedStatus: 'active' });
    const composed = await queueOffline('POST', `${api.credential(L, X, access.credentialId)}/status`, body, io);
    expect(journal).toHaveBeenCalledOnce();
    const blocked = composed!.body!.data as Access;
    expect(blocked).toMatchObject({ status: 'blocked', state: 'blocked' });
    // The screen is given the lists as the composer's patches left them.
    const patched = Object.fromEntries(composed!.entry.patches.map((patch) => [patch.path, [blocked]]));
    const shown = render(<LinksScreen />, {
      answers: { ...patched, [paths.libraries]: [{ id: L, title: 'Weddings' }], [paths.recipients]: [], [api.shortLinks(L)]: [] },
      state: { queued: [`access:${X}:block`] },
    });
    expect(shown).toContain(`data-access="${X}" data-state="blocked"`);
    expect(shown).toContain('data-queued="block"');
    expect(shown).toMatch(/<button[^>]*>Unblock<\/button>/);
  });

  it('are read from the marks of that access only', () => {
    expect(queuedActions('a1', ['access:a1:create', 'access:a10:revoke', 'access:a1:unblock', 'other'])).toEqual(['create', 'unblock']);
  });

  it('on a local library, offer what the composer takes and disable the rest with a hint', () => {
    const shown = row({ local: [paths.library(L)] });
    const code = shown.match(/<button[^>]*>Add access code<\/button>/)?.[0] ?? '';
    expect(code).toContain('disabled');
    expect(code).toContain('Synchronise it first');
    const block = shown.match(/<button[^>]*>Block<\/button>/)?.[0] ?? '';
    expect(block).not.toContain('disabled');
    expect(row({}).match(/<button[^>]*>Add access code<\/button>/)?.[0]).not.toContain('disabled');
  });

  it('copy the link built from the recipients library address and the token', () => {
    expect(tokenOf(access.linkUrl)).toBe('tok-anna');
    expect(recipientLink('tok-anna', 'https://library.example.test')).toBe('https://library.example.test/#tok-anna');
    expect(recipientLink(tokenOf(null), 'https://library.example.test')).toBeNull();
    expect(recipientLink('tok', '')).toBeNull();
  });
});

describe('what the screens show', () => {
  it('lists the recipients from the answer the list path gave', () => {
    const shown = render(<RecipientsScreen />, {
      at: '/recipients',
      route: '/recipients',
      answers: {
        [paths.recipients]: {
          items: [
            { id: 'r1', displayName: 'Anna Nowak', email: 'anna@example.test', status: 'active' },
            { id: 'r2', displayName: 'Ewa', email: null, status: 'archived' },
          ],
          nextCursor: null,
        },
      },
    });
    expect(shown).toContain('href="/recipients/r1"');
    expect(shown).toContain('Anna Nowak');
    expect(shown).toContain('Archived');
  });

  it.each([
    ['a further page', 'c-2', true],
    ['the last page', null, false],
    ['a cursor the page cannot follow', 'c 2&status=all', false],
  ])('offers more recipients after %s', (_name, nextCursor, more) => {
    const shown = render(<RecipientsScreen />, {
      at: '/recipients',
      route: '/recipients',
      answers: { [paths.recipients]: { items: [{ id: 'r1', displayName: 'Anna Nowak', email: null, status: 'active' }], nextCursor } },
    });
    expect(shown).toContain('Anna Nowak');
    expect(/<button[^>]*>More<\/button>/.test(shown)).toBe(more);
  });

  it('wrap what needs the service while offline, and show it online', () => {
    expect(render(<NeedsService>inside</NeedsService>, { state: { online: false } })).toContain('needs the connection');
    expect(render(<NeedsService>inside</NeedsService>, { state: { online: true } })).toContain('inside');
  });

  it('disable a setting of a local gallery with a hint, and not of a synchronised one', () => {
    const path = api.setting('watermark', L, A, G);
    const answers = { [path]: { enabled: false, text: null, position: 'bottom-right', opacity: 60, hasMark: false, hasPreviewMark: false, revision: 1 } };
    const element = paths.gallery(L, A, G);
    const local = render(<SettingsForm title="Watermark" read={reads.setting('watermark', L, A, G)} element={element} />, {
      answers,
      state: { local: [paths.album(L, A)] },
    });
    expect(local.match(/<button[^>]*>Save<\/button>/)?.[0]).toContain('disabled');
    expect(local).not.toContain('name="hasMark"');
    expect(local).not.toContain('name="revision"');
    const synced = render(<SettingsForm title="Watermark" read={reads.setting('watermark', L, A, G)} element={element} />, { answers });
    expect(synced.match(/<button[^>]*>Save<\/button>/)?.[0]).not.toContain('disabled');
  });
});

describe('what a form sends', () => {
  it('sends only the recipient members that changed, blanks as null', () => {
    const seen = { displayName: 'Anna', email: 'anna@example.test', note: null, phone: '1' };
    expect(recipientChanges({ displayName: 'Anna ', email: '', note: 'Bride', phone: '1' }, seen)).toEqual({ email: null, note: 'Bride' });
    expect(recipientChanges({ displayName: 'Ewa' })).toEqual({ displayName: 'Ewa' });
  });

  it('saves a settings document whole, in its own kinds, never what the service sets, and only when something changed', () => {
    const doc = { enabled: false, text: null, opacity: 60, hasMark: false, revision: 3, updatedAt: '2025-03-01T09:00:00.000Z', links: [{ url: 'a' }] };
    expect(documentToSave(doc, { enabled: true, text: '', opacity: '60', hasMark: 'true', revision: '9' })).toEqual({
      enabled: true,
      text: null,
      opacity: 60,
      links: [{ url: 'a' }],
    });
    expect(documentToSave(doc, { enabled: false, text: ' © Ola ', opacity: '45' })).toEqual({ enabled: false, text: '© Ola', opacity: 45, links: [{ url: 'a' }] });
    // A number that does not read keeps the one seen; a form that changes nothing saves nothing.
    expect(documentToSave(doc, { opacity: 'x' })).toBeNull();
    expect(documentToSave(doc, { enabled: false, text: '  ', opacity: '60' })).toBeNull();
  });

  it('offers abandon and restore only where the service takes them', () => {
    expect(['publishing', 'stuck', 'published', 'abandoned'].map((status) => [canAbandon({ status } as never), canRestore({ status } as never)])).toEqual([
      [true, false],
      [true, false],
      [false, false],
      [false, true],
    ]);
  });

  it('gives funnel shares of the links sent', () => {
    expect(funnelShares({ sent: 12, opened: 9, viewed: 8, downloaded: 5 })).toEqual({ opened: 75, viewed: 67, downloaded: 42 });
    expect(funnelShares({ sent: 0, opened: 0, viewed: 0, downloaded: 0 })).toEqual({ opened: 0, viewed: 0, downloaded: 0 });
  });
});

describe('galleries and videos', () => {
  it.each([
    ['up from the second place: first', ['a', 'b', 'c'], 'b', -1, { after: null }],
    ['down from the first place: after the second', ['a', 'b', 'c'], 'a', 1, { after: 'b' }],
    ['up from the last place: after the first', ['a', 'b', 'c'], 'c', -1, { after: 'a' }],
    ['up from the top: nowhere', ['a', 'b'], 'a', -1, null],
    ['down from the bottom: nowhere', ['a', 'b'], 'b', 1, null],
  ] as const)('a gallery moved %s', (_name, order, id, step, expected) => {
    expect(afterForMove(order, id, step)).toEqual(expected);
  });

  it('offer to move a gallery only where it can go', () => {
    const album = { id: A, libraryId: L, title: 'Wedding', revision: 2, galleryRevision: 5 } as unknown as Parameters<typeof GalleryMoves>[0]['album'];
    const order = ['g1', 'g2', 'g3'];
    const disabled = (gallery: string) =>
      [...render(<GalleryMoves album={album} order={order} gallery={gallery} />).matchAll(/<button[^>]*aria-label="Move (up|down)"[^>]*>/g)]
        .filter((button) => button[0].includes(' disabled=""'))
        .map((button) => button[1]);
    expect(disabled('g1')).toEqual(['up']);
    expect(disabled('g2')).toEqual([]);
    expect(disabled('g3')).toEqual(['down']);
  });

  const video = (status: string, uploadUrl: string | null) => ({
    id: 'v1',
    libraryId: L,
    albumId: A,
    galleryId: G,
    fileName: 'dance.mp4',
    sizeBytes: 3,
    status,
    uploadUrl,
    createdAt: '2025-03-01T09:00:00.000Z',
  });

  it.each([
    ['the upload host takes it: reported uploaded', 200, 'uploaded'],
    ['the upload host refuses it: reported failed', 500, 'failed'],
  ])('a video is declared, its file sent as it is to the upload host, and %s', async (_name, hostStatus, reported) => {
    const calls: { path: string; body: Record<string, unknown> }[] = [];
    const fetch = vi.fn(async (path: string, init: RequestInit = {}) => {
      const body = JSON.parse(String(init.body));
      calls.push({ path, body });
      const answer = path.endsWith('/videos') ? video('uploading', 'https://upload.videodelivery.net/dev/v1') : video('ready', null);
      return new Response(JSON.stringify(envelope(answer)), { status: path.endsWith('/videos') ? 201 : 200 });
    });
    const kit = testKit({ api: createClient({ fetch }), desktop: createDesktopState(), locale: 'en' });
    const file = new File([new Uint8Array([1, 2, 3])], 'dance.mp4', { type: 'video/mp4' });
    const put = vi.fn(async () => new Response(null, { status: hostStatus }));
    await uploadVideo(kit, { libraryId: L, albumId: A, id: G }, file, put);
    expect(calls[0]).toMatchObject({ path: api.videos(L, A, G), body: { fileName: 'dance.mp4', sizeBytes: 3, contentType: 'video/mp4' } });
    expect(put).toHaveBeenCalledWith('https://upload.videodelivery.net/dev/v1', expect.objectContaining({ method: 'PUT', body: file }));
    expect(calls[1]).toMatchObject({ path: api.videoStatus(L, A, G, 'v1'), body: { status: reported } });
  });
});

describe('studio settings, onboarding and plans', () => {
  it.each([
    ['demo-studio', true],
    ['a', true],
    ['x'.repeat(40), true],
    ['x'.repeat(41), false],
    ['-lead', false],
    ['trail-', false],
    ['Upper', false],
    ['with space', false],
    ['', false],
  ])('takes %j as an address: %s', (slug, ok) => {
    expect(isSlug(slug)).toBe(ok);
  });

  it('makes an address from a studio name, and goes to the new base after a change', () => {
    expect(slugFrom('Łódź Foto — Studio 2')).toBe('lodz-foto-studio-2');
    expect(isSlug(slugFrom(`${'Ślub '.repeat(12)}!`))).toBe(true);
    expect(newBase('new-name')).toBe('/s/new-name/settings');
  });

  it('tells the program a new appearance and shows it at once; a new language reloads the page', async () => {
    const store = new Map<string, string>();
    const storage = { setItem: (k: string, v: string) => void store.set(k, v) };
    const post = vi.fn(async () => new Response(null, { status: 204 }));
    const reload = vi.fn();
    const apply = vi.fn();
    await setPreference({ theme: 'dark' }, post, reload, storage, apply);
    expect(post).toHaveBeenLastCalledWith('/__desktop/preferences', expect.objectContaining({ method: 'POST', body: '{"theme":"dark"}' }));
    expect(apply).toHaveBeenCalledWith('dark');
    expect(reload).not.toHaveBeenCalled();
    await setPreference(
      { locale: 'pl' },
      async () => {
        throw new TypeError('no answer');
      },
      reload,
      storage,
      apply,
    );
    expect(apply).toHaveBeenCalledOnce();
    expect(reload).toHaveBeenCalledOnce();
    expect(store.get('quillaron-studio-theme')).toBe('dark');
    expect(store.get('quillaron-locale')).toBe('pl');
  });

  it.each([
    ['an https page: opened as a new window', 'https://billing.example.test/checkout/1', true],
    ['any other address: refused, nothing opened', 'javascript:alert(1)', false],
  ])('asks for a payment page, %s', async (_name, url, opened) => {
    const fetch = vi.fn(async () => new Response(JSON.stringify(envelope({ url })), { status: 200 }));
    const openOutside = vi.fn();
    const kit = testKit({ api: createClient({ fetch }), desktop: createDesktopState(), locale: 'en', openOutside });
    const result = await openPaymentPage(kit, api.checkout, { planId: 'pro' }).catch((e: unknown) => e);
    if (opened) {
      expect(openOutside).toHaveBeenCalledWith(url);
    } else {
      expect(openOutside).not.toHaveBeenCalled();
      expect((result as ApiError).code).toBe('INVALID_RESPONSE');
    }
  });

  it('counts the storage share of the plan', () => {
    expect(share(5, 10)).toBe(50);
    expect(share(11, 10)).toBe(100);
    expect(share(1, 0)).toBe(0);
  });
});
