// The offline composer over answers recorded from the development service:
// for each write, the answer, the patches in their order and the metadata it
// queues; and the writes it must leave alone.
import { beforeAll, describe, expect, it } from 'vitest';
import { buildContracts, type ContractName } from '../src/contracts';
import { derivedId } from '../src/ids';
import { paths } from '../src/paths';
import { type Composed, type Entry, type Patch, queueOffline } from '../src/queue';
import { sample } from '../src/routes';
import { type Recorded, readRecorded } from './support/recorded';

const NOW = '2025-06-01T12:00:00.000Z';
const UUID = '0f0e0d0c-0b0a-4908-8706-050403020100';
const { libraryId: L, albumId: A, galleryId: G } = sample;
const A2 = '2b3c4d5e-0012-4b00-8000-000000000012'; // the built-in "selects" album
const G2 = sample.secondGalleryId;
const M = sample.mediaId;
const R1 = sample.recipientId;
const R2 = sample.archivedRecipientId;
const X = sample.accessId;
const C = sample.credentialId;

const LIBS = paths.libraries;
const LIB = paths.library(L);
const ALBUMS = paths.albums(L);
const ALBUM = paths.album(L, A);
const GALLERIES = paths.galleries(L, A);
const GALLERY = paths.gallery(L, A, G);
const MEDIA = paths.media(L, A, G);
const RECIPIENTS = paths.recipients;

let recorded: Recorded;
beforeAll(() => {
  recorded = readRecorded();
});

type Io = { entries: Entry[]; reads: string[]; compose: (method: string, target: string, body?: unknown) => Promise<Composed | null> };

// The program's side as the composer sees it: recorded answers (or pages of
// its own), the place of a photo from the recorded media, and the journal.
function desktop(options: { journalStatus?: number; answers?: Recorded } = {}): Io {
  const answers = { ...recorded, ...options.answers };
  const entries: Entry[] = [];
  const reads: string[] = [];
  const mediaItems = Object.values(answers).flatMap(({ body }) => {
    const data = (body as { data?: { items?: unknown[] } })?.data;
    return Array.isArray(data?.items) ? (data.items as Record<string, string>[]) : [];
  });
  const fetch = async (path: string, init: RequestInit = {}) => {
    if (path === paths.journal && init.method === 'POST') {
      entries.push(JSON.parse(init.body as string));
      return new Response(JSON.stringify({ pending: entries.length }), { status: options.journalStatus ?? 200 });
    }
    reads.push(path);
    const place = /^\/__desktop\/media\/([^/]+)\/place$/.exec(path);
    if (place) {
      const item = mediaItems.find((m) => m.id === place[1]);
      return item
        ? new Response(JSON.stringify({ data: { libraryId: item.libraryId, albumId: item.albumId, galleryId: item.galleryId } }))
        : new Response('{}', { status: 404 });
    }
    const answer = answers[path];
    return answer
      ? new Response(JSON.stringify(answer.body), { status: answer.status })
      : new Response(JSON.stringify({ error: { code: 'NOT_FOUND', message: 'Not found' }, meta: { correlationId: 'desktop' } }), { status: 404 });
  };
  return {
    entries,
    reads,
    compose: (method, target, body) =>
      queueOffline(method, target, body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body), {
        fetch,
        now: () => new Date(NOW),
        randomUUID: () => UUID,
      }),
  };
}

// One line per patch: kind, path and the members that place it.
function summary(p: Patch): string {
  const parts: string[] = [p.kind, p.path];
  if ('status' in p && p.status) parts.push(`status=${p.status}`);
  if ('id' in p && p.id) parts.push(`id=${p.id}`);
  if ('key' in p && p.key) parts.push(`key=${p.key}`);
  if ('prepend' in p && p.prepend) parts.push('prepend');
  if (p.kind === 'move') parts.push(`after=${p.after ?? 'front'}`);
  if (p.kind === 'bump') parts.push(`${p.field}${p.by >= 0 ? '+' : ''}${p.by}`);
  if (p.kind === 'merge') parts.push(`fields=${Object.keys(p.fields).sort().join(',')}`);
  return parts.join(' ');
}

const strict = buildContracts(true);
const data = (composed: Composed) => composed.body?.data as Record<string, unknown>;
const key = (k: string) => ({ operationKey: k });

type Case = {
  name: string;
  method: string;
  target: string;
  body?: Record<string, unknown>;
  status: number;
  contract: ContractName;
  patches: string[];
  meta: Record<string, unknown>;
  check?: (record: Record<string, unknown>, entry: Entry) => void;
};

const cases: Case[] = [
  {
    name: 'new library',
    method: 'POST',
    target: LIBS,
    body: { ...key('k-lib'), title: 'Events' },
    status: 201,
    contract: 'library',
    patches: [`upsert ${LIBS}`, `set ${paths.library(derivedId('library', 'k-lib'))}`, `set ${paths.albums(derivedId('library', 'k-lib'))}`],
    meta: { entity: 'library', entityId: derivedId('library', 'k-lib') },
    check: (r, e) => {
      expect(r).toMatchObject({ title: 'Events', status: 'draft', revision: 0, coverSource: 'none', password: { enabled: false, revision: 0 }, updatedAt: NOW });
      expect(e.patches[2]).toMatchObject({ value: [] });
    },
  },
  {
    name: 'library title, with a blank description that stays null',
    method: 'PATCH',
    target: LIB,
    body: { ...key('k'), expectedRevision: 3, title: 'Weddings 2025', description: '  ' },
    status: 200,
    contract: 'library',
    patches: [`set ${LIB}`, `upsert ${LIBS}`],
    meta: { entity: 'library', entityId: L, base: { title: 'Weddings' }, revisionFrom: { path: LIB } },
    check: (r) => expect(r).toMatchObject({ title: 'Weddings 2025', description: null, revision: 4, updatedAt: NOW, albumCount: 2 }),
  },
  {
    name: 'library cover from a photo inside it',
    method: 'PATCH',
    target: LIB,
    body: { ...key('k'), expectedRevision: 3, coverMediaId: M(7) },
    status: 200,
    contract: 'library',
    patches: [`set ${LIB}`, `upsert ${LIBS}`],
    meta: { entity: 'library', entityId: L, base: { coverMediaId: M(1) }, revisionFrom: { path: LIB } },
    check: (r) => expect(r).toMatchObject({ coverMediaId: M(7), coverPhotoUid: null, coverAlbumId: A, coverGalleryId: G2, coverSource: 'own' }),
  },
  {
    name: 'library removal',
    method: 'DELETE',
    target: LIB,
    body: { ...key('k'), expectedRevision: 3 },
    status: 200,
    contract: 'library',
    patches: [`set ${LIB}`, `remove ${LIBS} id=${L}`],
    meta: { entity: 'library', entityId: L, revisionFrom: { path: LIB } },
    check: (r) => expect(r.status).toBe('deleted'),
  },
  {
    name: 'new album',
    method: 'POST',
    target: ALBUMS,
    body: { ...key('k-alb'), title: 'Marta & Jan' },
    status: 201,
    contract: 'album',
    patches: [
      `upsert ${ALBUMS}`,
      `set ${paths.album(L, derivedId('album', 'k-alb'))}`,
      `set ${paths.galleries(L, derivedId('album', 'k-alb'))}`,
      `bump ${LIB} albumCount+1`,
      `bump ${LIBS} id=${L} albumCount+1`,
    ],
    meta: { entity: 'album', entityId: derivedId('album', 'k-alb') },
    check: (r) => expect(r).toMatchObject({ libraryId: L, kind: 'standard', builtin: null, galleryRevision: 0, mediaBytes: 0 }),
  },
  {
    name: 'album archived',
    method: 'PATCH',
    target: ALBUM,
    body: { ...key('k'), expectedRevision: 2, status: 'archived' },
    status: 200,
    contract: 'album',
    patches: [`set ${ALBUM}`, `upsert ${ALBUMS}`],
    meta: { entity: 'album', entityId: A, base: { status: 'published' }, revisionFrom: { path: ALBUM } },
  },
  {
    name: 'album removal',
    method: 'DELETE',
    target: ALBUM,
    body: { ...key('k'), expectedRevision: 2 },
    status: 200,
    contract: 'album',
    patches: [`set ${ALBUM}`, `remove ${ALBUMS} id=${A}`, `bump ${LIB} albumCount-1`, `bump ${LIBS} id=${L} albumCount-1`],
    meta: { entity: 'album', entityId: A, revisionFrom: { path: ALBUM } },
  },
  {
    name: 'new gallery',
    method: 'POST',
    target: GALLERIES,
    body: { ...key('k-gal'), title: 'Reception' },
    status: 201,
    contract: 'gallery',
    patches: [
      `upsert ${GALLERIES}`,
      `set ${paths.gallery(L, A, derivedId('gallery', 'k-gal'))}`,
      `set ${paths.mediaPage(L, A, derivedId('gallery', 'k-gal'), 'ready')}`,
      `set ${paths.mediaPage(L, A, derivedId('gallery', 'k-gal'), 'deleted')}`,
      `bump ${ALBUM} galleryCount+1`,
      `bump ${ALBUMS} id=${A} galleryCount+1`,
    ],
    meta: { entity: 'gallery', entityId: derivedId('gallery', 'k-gal') },
    check: (r, e) => {
      expect(r).toMatchObject({ visibility: 'private', downloadsEnabled: true, opensOn: 'all', selectionLimit: null });
      expect(e.patches[2]).toMatchObject({ value: { items: [], nextCursor: null } });
    },
  },
  {
    name: 'gallery visibility and downloads',
    method: 'PATCH',
    target: GALLERY,
    body: { ...key('k'), expectedRevision: 5, visibility: 'public', downloadsEnabled: false },
    status: 200,
    contract: 'gallery',
    patches: [`set ${GALLERY}`, `upsert ${GALLERIES}`],
    meta: { entity: 'gallery', entityId: G, base: { visibility: 'private', downloadsEnabled: true }, revisionFrom: { path: GALLERY } },
  },
  {
    name: 'gallery removal',
    method: 'DELETE',
    target: GALLERY,
    body: { ...key('k'), expectedRevision: 5 },
    status: 200,
    contract: 'gallery',
    patches: [`set ${GALLERY}`, `remove ${GALLERIES} id=${G}`, `bump ${ALBUM} galleryCount-1`, `bump ${ALBUMS} id=${A} galleryCount-1`],
    meta: { entity: 'gallery', entityId: G, revisionFrom: { path: GALLERY } },
  },
  {
    name: 'gallery order',
    method: 'POST',
    target: `${paths.gallery(L, A, G2)}/position`,
    body: { ...key('k'), expectedRevision: 4, afterGalleryId: null },
    status: 200,
    contract: 'album',
    patches: [`move ${GALLERIES} after=front`, `set ${ALBUM}`, `merge ${ALBUMS} id=${A} fields=galleryRevision`],
    meta: { entity: 'gallery', entityId: G2, revisionFrom: { path: ALBUM, field: 'galleryRevision' } },
    check: (r, e) => {
      expect(r.galleryRevision).toBe(5);
      expect(e.patches[0]).toMatchObject({ value: { id: G2, title: 'Party' } });
      expect(e.patches[2]).toMatchObject({ fields: { galleryRevision: 5 } });
    },
  },
  {
    name: 'photo order between two photos',
    method: 'POST',
    target: `${paths.mediaItem(L, A, G, M(5))}/position`,
    body: { ...key('k'), expectedRevision: 7, afterMediaId: M(1) },
    status: 200,
    contract: 'media',
    patches: [`move ${MEDIA} status=ready after=${M(1)}`, `bump ${GALLERY} mediaRevision+1`, `bump ${GALLERIES} id=${G} mediaRevision+1`],
    meta: { entity: 'media', entityId: M(5), revisionFrom: { path: GALLERY, field: 'mediaRevision' } },
    check: (r) => expect(r).toMatchObject({ position: 1536, updatedAt: NOW }),
  },
  {
    name: 'highlight',
    method: 'PUT',
    target: `${GALLERY}/highlight`,
    body: { ...key('k'), source: 'media', subjectId: M(2), highlighted: true },
    status: 200,
    contract: 'media',
    patches: [`merge ${MEDIA} status=ready id=${M(2)} fields=highlighted`],
    meta: { entity: 'media', entityId: M(2) },
    check: (r) => expect(r).toMatchObject({ id: M(2), highlighted: true }),
  },
  {
    name: 'blank caption',
    method: 'PATCH',
    target: paths.mediaItem(L, A, G, M(3)),
    body: { ...key('k'), expectedRevision: 1, caption: '   ' },
    status: 200,
    contract: 'media',
    patches: [`merge ${MEDIA} status=ready id=${M(3)} fields=caption,revision,updatedAt`],
    meta: { entity: 'media', entityId: M(3), base: { caption: null }, revisionFrom: { path: paths.mediaPage(L, A, G, 'ready'), id: M(3) } },
    check: (r, e) => {
      expect(r).toMatchObject({ caption: null, revision: 2 });
      expect(e.patches[0]).toMatchObject({ fields: { caption: null, revision: 2, updatedAt: NOW } });
    },
  },
  {
    name: 'photo to the trash',
    method: 'DELETE',
    target: paths.mediaItem(L, A, G, M(4)),
    body: { ...key('k'), expectedRevision: 1 },
    status: 200,
    contract: 'media',
    patches: [
      `remove ${MEDIA} status=ready id=${M(4)}`,
      `upsert ${MEDIA} status=deleted prepend`,
      `bump ${GALLERY} mediaCount-1`,
      `bump ${GALLERY} mediaBytes-2004444`,
      `bump ${GALLERIES} id=${G} mediaCount-1`,
    ],
    meta: { entity: 'media', entityId: M(4), revisionFrom: { path: paths.mediaPage(L, A, G, 'ready'), id: M(4) } },
    check: (r) => expect(r).toMatchObject({ status: 'deleted', revision: 2, deletedAt: NOW, updatedAt: NOW }),
  },
  {
    name: 'photo back from the trash',
    method: 'POST',
    target: `${paths.mediaItem(L, A, G, M(6))}/restore`,
    body: { ...key('k'), expectedRevision: 1 },
    status: 200,
    contract: 'media',
    patches: [
      `remove ${MEDIA} status=deleted id=${M(6)}`,
      `upsert ${MEDIA} status=ready`,
      `bump ${GALLERY} mediaCount+1`,
      `bump ${GALLERY} mediaBytes+1800000`,
      `bump ${GALLERIES} id=${G} mediaCount+1`,
    ],
    meta: { entity: 'media', entityId: M(6), revisionFrom: { path: paths.mediaPage(L, A, G, 'deleted'), id: M(6) } },
    check: (r) => expect(r).toMatchObject({ status: 'ready', deletedAt: null }),
  },
  {
    name: 'new recipient without an operation key',
    method: 'POST',
    target: RECIPIENTS,
    body: { displayName: 'Ewa' },
    status: 201,
    contract: 'recipient',
    patches: [
      `upsert ${RECIPIENTS} status=active prepend`,
      `upsert ${RECIPIENTS} status=all prepend`,
      `upsert ${RECIPIENTS} status=ready prepend`,
      `set ${paths.recipient(derivedId('recipient', `offline-${UUID}`))}`,
      `set ${paths.recipient(derivedId('recipient', `offline-${UUID}`))}/activity`,
    ],
    meta: { entity: 'recipient', entityId: derivedId('recipient', `offline-${UUID}`) },
    check: (r, e) => {
      expect(e.operation.operationKey).toBe(`offline-${UUID}`);
      expect(r).toMatchObject({ locale: 'pl', socialLinks: [], email: null, status: 'active', createdAt: NOW });
      expect(e.patches[3]).toMatchObject({ value: { accesses: [], activity: { photoDownloads: 0, galleryDownloads: 0, lastSeenAt: null } } });
    },
  },
  {
    name: 'recipient archived',
    method: 'PATCH',
    target: paths.recipient(R1),
    body: { expectedRevision: 1, status: 'archived' },
    status: 200,
    contract: 'recipient',
    patches: [
      `merge ${RECIPIENTS} id=${R1} fields=createdAt,displayName,email,hasAvatar,id,locale,note,organization,phone,revision,socialLinks,status,updatedAt,whatsapp`,
      `merge ${paths.recipient(R1)} fields=recipient`,
      `remove ${RECIPIENTS} status=active id=${R1}`,
      `remove ${RECIPIENTS} status=ready id=${R1}`,
      `upsert ${RECIPIENTS} status=archived prepend`,
    ],
    meta: { entity: 'recipient', entityId: R1, base: { status: 'active' }, revisionFrom: { path: `${RECIPIENTS}?status=all`, id: R1 } },
  },
  {
    name: 'recipient back from the archive',
    method: 'PATCH',
    target: paths.recipient(R2),
    body: { expectedRevision: 1, status: 'active' },
    status: 200,
    contract: 'recipient',
    patches: [
      `merge ${RECIPIENTS} id=${R2} fields=createdAt,displayName,email,hasAvatar,id,locale,note,organization,phone,revision,socialLinks,status,updatedAt,whatsapp`,
      `merge ${paths.recipient(R2)} fields=recipient`,
      `remove ${RECIPIENTS} status=archived id=${R2}`,
      `upsert ${RECIPIENTS} status=active prepend`,
      `upsert ${RECIPIENTS} status=ready prepend`,
    ],
    meta: { entity: 'recipient', entityId: R2, base: { status: 'archived' }, revisionFrom: { path: `${RECIPIENTS}?status=all`, id: R2 } },
  },
  {
    name: 'recipient without links removed',
    method: 'DELETE',
    target: paths.recipient(R2),
    status: 204,
    contract: 'nothing',
    patches: [`remove ${RECIPIENTS} id=${R2}`],
    meta: { entity: 'recipient', entityId: R2 },
  },
  {
    name: 'new link that has already expired',
    method: 'POST',
    target: paths.accesses(L),
    body: { ...key('k-link'), title: 'Old', expiresAt: '2025-01-01T00:00:00.000Z' },
    status: 201,
    contract: 'access',
    patches: [`upsert ${paths.accesses(L)} key=accessId prepend`, `set ${paths.access(L, derivedId('access', 'k-link'))}`],
    meta: { entity: 'access', entityId: derivedId('access', 'k-link'), mark: `access:${derivedId('access', 'k-link')}:create` },
    check: (r) =>
      expect(r).toMatchObject({
        credentialId: derivedId('credential', 'k-link'),
        state: 'expired',
        capabilities: ['view', 'download'],
        entryPoint: { type: 'library', libraryId: L },
        requiresIdentity: false,
        selectorHint: '--------',
      }),
  },
  {
    name: 'link edit that turns it off',
    method: 'PATCH',
    target: paths.access(L, X),
    body: { ...key('k'), expectedRevision: 1, title: 'Anna', status: 'inactive' },
    status: 200,
    contract: 'access',
    patches: [`upsert ${paths.accesses(L)} key=accessId prepend`, `set ${paths.access(L, X)}`],
    meta: { entity: 'access', entityId: X, base: { title: "Anna's link" }, revisionFrom: { path: paths.access(L, X) }, mark: `access:${X}:edit` },
    check: (r) => expect(r).toMatchObject({ accessStatus: 'inactive', state: 'blocked', revision: 2 }),
  },
  {
    name: 'link blocked',
    method: 'POST',
    target: `${paths.access(L, X)}/credentials/${C}/status`,
    body: { ...key('k'), status: 'blocked', expectedStatus: 'active' },
    status: 200,
    contract: 'access',
    patches: [`upsert ${paths.accesses(L)} key=accessId prepend`, `set ${paths.access(L, X)}`],
    meta: { entity: 'access', entityId: X, mark: `access:${X}:block` },
    check: (r) => expect(r).toMatchObject({ status: 'blocked', state: 'blocked' }),
  },
  {
    name: 'link revoked',
    method: 'POST',
    target: `${paths.access(L, X)}/credentials/${C}/revoke`,
    body: key('k'),
    status: 200,
    contract: 'access',
    patches: [`upsert ${paths.accesses(L)} key=accessId prepend`, `set ${paths.access(L, X)}`],
    meta: { entity: 'access', entityId: X, mark: `access:${X}:revoke` },
    check: (r) => expect(r).toMatchObject({ status: 'revoked', state: 'revoked', linkUrl: null, revokedAt: NOW }),
  },
  {
    name: 'translated texts',
    method: 'PUT',
    target: paths.translations('library', L),
    body: {
      fields: ['title', 'description'],
      translations: [
        { locale: 'de', field: 'title', value: ' Hochzeiten ' },
        { locale: 'en', field: 'description', value: 'Summer' },
        { locale: 'fr', field: 'subtitle', value: 'not named' },
      ],
    },
    status: 200,
    contract: 'translations',
    patches: [`set ${paths.translations('library', L)}`],
    meta: { entity: 'content-text', entityId: `library:${L}` },
    check: (r) =>
      expect(r.translations).toEqual([
        { locale: 'en', field: 'description', value: 'Summer' },
        { locale: 'de', field: 'title', value: 'Hochzeiten' },
      ]),
  },
];

describe('writes the composer queues', () => {
  it.each(cases)('$name', async (c) => {
    const io = desktop();
    const composed = await io.compose(c.method, c.target, c.body);
    expect(composed, 'composed').not.toBeNull();
    expect(composed!.status).toBe(c.status);
    expect(io.entries).toHaveLength(1);
    const [entry] = io.entries;
    expect(entry).toEqual(JSON.parse(JSON.stringify(composed!.entry)));
    expect(entry.operation).toMatchObject({
      method: c.method,
      target: c.target,
      body: c.body === undefined ? '' : JSON.stringify(c.body),
      operationKey: (c.body?.operationKey as string | undefined) ?? `offline-${UUID}`,
    });
    expect(entry.patches.map(summary)).toEqual(c.patches);
    expect(entry.operation.meta).toEqual(c.meta);
    if (c.status === 204) {
      expect(composed!.body).toBeNull();
    } else {
      expect(composed!.body!.meta).toEqual({ correlationId: 'offline' });
      // What the page is given must pass the contract it reads with, strictly.
      const parsed = strict[c.contract].safeParse(data(composed!));
      expect(parsed.success, JSON.stringify(parsed.error?.issues)).toBe(true);
    }
    c.check?.(data(composed!) ?? {}, entry);
  });
});

describe('writes the composer leaves unqueued', () => {
  // The second gallery's photos, with the first of them a video.
  const withVideo = (): Recorded => {
    const path = paths.mediaPage(L, A, G2, 'ready');
    const page = JSON.parse(JSON.stringify(recorded[path].body));
    page.data.items[0].kind = 'video';
    return { [path]: { status: 200, body: page } };
  };
  const refused: { name: string; method: string; target: string; body?: unknown; journalStatus?: number; answers?: () => Recorded }[] = [
    { name: 'a stale revision', method: 'PATCH', target: LIB, body: { ...key('k'), expectedRevision: 2, title: 'X' } },
    { name: 'no revision at all', method: 'DELETE', target: GALLERY, body: key('k') },
    { name: 'an edit that changes nothing', method: 'PATCH', target: LIB, body: { ...key('k'), expectedRevision: 3, title: 'Weddings' } },
    { name: 'an edit of a member it cannot compose', method: 'PATCH', target: LIB, body: { ...key('k'), expectedRevision: 3, password: 'x' } },
    { name: 'a cover named by photo uid', method: 'PATCH', target: LIB, body: { ...key('k'), expectedRevision: 3, coverPhotoUid: 'u' } },
    { name: 'a cover from another library', method: 'PATCH', target: LIB, body: { ...key('k'), expectedRevision: 3, coverMediaId: M(9) } },
    { name: 'a cover that is a video', method: 'PATCH', target: LIB, body: { ...key('k'), expectedRevision: 3, coverMediaId: M(7) }, answers: withVideo },
    { name: 'a gallery cover from another gallery', method: 'PATCH', target: GALLERY, body: { ...key('k'), expectedRevision: 5, coverMediaId: M(7) } },
    { name: 'a library write without an operation key', method: 'PATCH', target: LIB, body: { expectedRevision: 3, title: 'X' } },
    { name: 'a blank operation key', method: 'POST', target: LIBS, body: { operationKey: '  ', title: 'X' } },
    { name: 'removing a built-in album', method: 'DELETE', target: paths.album(L, A2), body: { ...key('k'), expectedRevision: 2 } },
    { name: 'a new album of another kind', method: 'POST', target: ALBUMS, body: { ...key('k'), title: 'X', kind: 'approval' } },
    { name: 'a new selection gallery', method: 'POST', target: GALLERIES, body: { ...key('k'), title: 'X', selectionLimit: 10 } },
    { name: 'a gallery in a built-in album', method: 'POST', target: paths.galleries(L, A2), body: { ...key('k'), title: 'X' } },
    { name: 'a caption edit with more members', method: 'PATCH', target: paths.mediaItem(L, A, G, M(3)), body: { ...key('k'), expectedRevision: 1, caption: 'a', title: 'b' } },
    { name: 'trashing a photo already in the trash', method: 'DELETE', target: paths.mediaItem(L, A, G, M(6)), body: { ...key('k'), expectedRevision: 1 } },
    { name: 'restoring a photo not in the trash', method: 'POST', target: `${paths.mediaItem(L, A, G, M(1))}/restore`, body: { ...key('k'), expectedRevision: 1 } },
    { name: 'a photo order after a photo not listed', method: 'POST', target: `${paths.mediaItem(L, A, G, M(2))}/position`, body: { ...key('k'), expectedRevision: 7, afterMediaId: M(9) } },
    { name: 'a highlight of something else', method: 'PUT', target: `${GALLERY}/highlight`, body: { ...key('k'), source: 'album', subjectId: M(2), highlighted: true } },
    { name: 'a highlight of a photo not listed', method: 'PUT', target: `${GALLERY}/highlight`, body: { ...key('k'), source: 'media', subjectId: M(9), highlighted: true } },
    { name: 'removing a recipient with links', method: 'DELETE', target: paths.recipient(R1) },
    { name: 'a link status from a stale status', method: 'POST', target: `${paths.access(L, X)}/credentials/${C}/status`, body: { status: 'active', expectedStatus: 'blocked' } },
    { name: 'revoking through the status', method: 'POST', target: `${paths.access(L, X)}/credentials/${C}/status`, body: { status: 'revoked', expectedStatus: 'active' } },
    { name: 'another credential of the link', method: 'POST', target: `${paths.access(L, X)}/credentials/other/revoke`, body: {} },
    { name: 'translations with a blank value', method: 'PUT', target: paths.translations('library', L), body: { fields: ['title'], translations: [{ locale: 'de', field: 'title', value: ' ' }] } },
    { name: 'a target with a query', method: 'PATCH', target: `${LIB}?x=1`, body: { ...key('k'), expectedRevision: 3, title: 'X' } },
    { name: 'a write it does not know', method: 'POST', target: '/v1/studio/people/invitations', body: { email: 'a@b.c' } },
    { name: 'a body that is not JSON', method: 'POST', target: LIBS, body: '{title' },
    { name: 'a body that is not an object', method: 'POST', target: LIBS, body: '[1]' },
    { name: 'a read that fails', method: 'PATCH', target: paths.library('missing'), body: { ...key('k'), expectedRevision: 3, title: 'X' } },
    { name: 'a journal that refuses the entry', method: 'POST', target: LIBS, body: { ...key('k'), title: 'X' }, journalStatus: 400 },
  ];
  it.each(refused)('$name', async ({ method, target, body, journalStatus, answers }) => {
    const io = desktop({ journalStatus, answers: answers?.() });
    expect(await io.compose(method, target, body)).toBeNull();
    expect(io.entries).toHaveLength(journalStatus ? 1 : 0);
  });
});

describe('the media list is read page by page', () => {
  // The recorded ready list, served again in pages of two.
  function paged(cursors: (n: number) => string) {
    const first = paths.mediaPage(L, A, G, 'ready');
    const items = (recorded[first].body as { data: { items: unknown[] } }).data.items;
    const answers: Recorded = {};
    for (let start = 0; start < items.length; start += 2) {
      const path = start === 0 ? first : `${first}&cursor=${cursors(start)}`;
      const more = start + 2 < items.length;
      answers[path] = {
        status: 200,
        body: { data: { items: items.slice(start, start + 2), nextCursor: more ? cursors(start + 2) : null }, meta: { correlationId: 'mirror' } },
      };
    }
    return answers;
  }
  const move = (after: string | null, moved = M(5)) =>
    [`${paths.mediaItem(L, A, G, moved)}/position`, { ...key('k'), expectedRevision: 7, afterMediaId: after }] as const;

  const positions: { name: string; after: string | null; moved?: string; position: number }[] = [
    { name: 'to the front: half the first', after: null, position: 512 },
    { name: 'between two on different pages', after: M(2), position: 2560 },
    { name: 'to the end: the last plus 1024', after: M(5), moved: M(1), position: 6144 },
  ];
  it.each(positions)('$name', async ({ after, moved, position }) => {
    const io = desktop({ answers: paged((n) => `c:${n}`) });
    const composed = await io.compose('POST', ...move(after, moved));
    expect(data(composed!).position).toBe(position);
    expect(io.reads.filter((r) => r.includes('cursor='))).toEqual([
      `${paths.mediaPage(L, A, G, 'ready')}&cursor=c:2`,
      `${paths.mediaPage(L, A, G, 'ready')}&cursor=c:4`,
    ]);
  });

  it('stops at a cursor it cannot follow, and queues nothing', async () => {
    const io = desktop({ answers: paged((n) => `c/${n}`) });
    expect(await io.compose('POST', ...move(M(1)))).toBeNull();
    expect(io.reads.some((r) => r.includes('cursor='))).toBe(false);
    expect(io.entries).toHaveLength(0);
  });

  it('a page of the chain that cannot be read queues nothing', async () => {
    const answers = paged((n) => `c:${n}`);
    answers[`${paths.mediaPage(L, A, G, 'ready')}&cursor=c:4`] = { status: 503, body: {} };
    const io = desktop({ answers });
    expect(await io.compose('POST', ...move(M(1)))).toBeNull();
  });
});


// Offline the program keeps a library's list of links, not each link's own
// answer: a link action is composed from the link's item in that list.
describe('link actions offline', () => {
  const link = {
    accessId: 'x1',
    credentialId: 'c1',
    libraryId: 'l1',
    title: 'Family',
    status: 'active',
    accessStatus: 'active',
    revision: 2,
    startsAt: null,
    expiresAt: null,
    linkUrl: 'https://view.example.test/#t',
    state: 'active',
    extra: 'kept',
  };
  const io = (links: unknown[]) => {
    const journal: Entry[] = [];
    return {
      journal,
      io: {
        now: () => new Date('2025-03-01T10:00:00.000Z'),
        fetch: async (path: string, init: RequestInit = {}) => {
          if (path === paths.journal) {
            journal.push(JSON.parse(String(init.body)));
            return new Response('{"pending":1}', { status: 200 });
          }
          if (path === paths.accesses('l1')) return new Response(JSON.stringify({ data: links, meta: { correlationId: 'mirror' } }), { status: 200 });
          return new Response(JSON.stringify({ error: { code: 'INTERNAL_ERROR', message: 'Offline' } }), { status: 503 });
        },
      },
    };
  };

  it.each([
    ['a block', `${paths.access('l1', 'x1')}/credentials/c1/status`, 'POST', { status: 'blocked', expectedStatus: 'active' }, 'block'],
    ['a revocation', `${paths.access('l1', 'x1')}/credentials/c1/revoke`, 'POST', {}, 'revoke'],
    ['an edit', paths.access('l1', 'x1'), 'PATCH', { expectedRevision: 2, title: 'All of us' }, 'edit'],
  ])('composes %s from the list, keeping every member of the link', async (_name, target, method, body, action) => {
    const { io: fake, journal } = io([link]);
    const composed = await queueOffline(method, target, JSON.stringify({ operationKey: `k-${action}`, ...body }), fake);
    expect(composed?.status).toBe(200);
    expect(journal[0].operation.meta.mark).toBe(`access:x1:${action}`);
    expect((composed?.body?.data as Record<string, unknown>).extra).toBe('kept');
  });

  it('leaves the action unqueued when the list does not hold the link', async () => {
    const { io: fake, journal } = io([{ ...link, accessId: 'other' }]);
    const target = `${paths.access('l1', 'x1')}/credentials/c1/revoke`;
    expect(await queueOffline('POST', target, JSON.stringify({ operationKey: 'k' }), fake)).toBeNull();
    expect(journal).toEqual([]);
  });
});
