// The offline composer: for a write that the desktop program could not send
// (answered "Local" or "Offline"), it works out the answer the service would
// give, the patches that show the write in every stored answer, and the
// operation's metadata, and hands them to the program's journal.
//
// It reads and patches the raw "data" JSON of answers, never parsed contract
// objects: those drop members, and a patch built from them would delete those
// members from the stored answers.
import { derivedId } from './ids';
import { isCursor, paths, STUDIO } from './paths';

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
type Obj = { [key: string]: Json };

export type Patch =
  | { kind: 'set'; path: string; value: Json }
  | { kind: 'upsert'; path: string; value: Json; status?: string; prepend?: boolean; key?: string }
  | { kind: 'merge'; path: string; id?: string; fields: Obj; status?: string; key?: string }
  | { kind: 'remove'; path: string; id: string; status?: string; key?: string }
  | { kind: 'bump'; path: string; id?: string; field: string; by: number }
  | { kind: 'move'; path: string; value: Json; after?: string | null; status?: string };

export type Meta = {
  entity: string;
  entityId: string;
  base?: Obj;
  revisionFrom?: { path: string; id?: string; field?: string };
  mark?: string;
};

export type Entry = {
  operation: { method: string; target: string; body: string; operationKey: string; meta: Meta };
  patches: Patch[];
};

// What the page gets back for a composed write: the status and the body the
// service would have answered (none for 204).
export type Composed = { status: number; body: { data: Json; meta: { correlationId: 'offline' } } | null; entry: Entry };

export type ComposerIo = {
  fetch: (input: string, init?: RequestInit) => Promise<Response>;
  now?: () => Date;
  randomUUID?: () => string;
};

const MAX_PAGES = 500;

const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === 'string';
const isBlank = (v: unknown) => !isText(v) || v.trim() === '';
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const same = (a: unknown, b: unknown) => JSON.stringify(a ?? null) === JSON.stringify(b ?? null);
const clone = <T extends Json>(v: T): T => JSON.parse(JSON.stringify(v));

// Thrown inside a composition: the write stays unqueued.
class NotComposed extends Error {}
const refuse = (why: string): never => {
  throw new NotComposed(why);
};
const need = (ok: unknown, why: string) => {
  if (!ok) refuse(why);
};

class Composer {
  readonly now: string;
  constructor(
    private readonly io: ComposerIo,
    readonly request: Obj,
  ) {
    this.now = (io.now?.() ?? new Date()).toISOString();
  }

  // The "data" of a GET through the program (the mirror while offline, with
  // the queued patches already laid over it).
  async read(path: string): Promise<Json> {
    const answer = await this.io.fetch(path, { method: 'GET', headers: { accept: 'application/json' } });
    if (!answer.ok) refuse(`read ${path}: ${answer.status}`);
    const body: unknown = await answer.json();
    if (!isObj(body) || !('data' in body)) refuse(`read ${path}: no data`);
    return (body as Obj).data;
  }

  async readObj(path: string): Promise<Obj> {
    const data = await this.read(path);
    if (!isObj(data)) refuse(`read ${path}: not an object`);
    return data as Obj;
  }

  // The items of a list answer, whether a bare array or a page.
  async readItems(path: string): Promise<Obj[]> {
    const data = await this.read(path);
    const items = Array.isArray(data) ? data : isObj(data) && Array.isArray(data.items) ? data.items : refuse(`${path}: not a list`);
    return (items as Json[]).filter(isObj);
  }

  // A link: its own answer, else its item in the library's list of links (the
  // program keeps the list offline, not each link's own answer).
  async readAccess(l: string, x: string): Promise<Obj> {
    try {
      return await this.readObj(paths.access(l, x));
    } catch (error) {
      if (!(error instanceof NotComposed)) throw error;
    }
    const found = (await this.readItems(paths.accesses(l))).find((item) => item.accessId === x);
    return found ?? refuse(`no link ${x} in ${paths.accesses(l)}`);
  }

  // A gallery's media in one state, page by page.
  async readMedia(base: string, status: 'ready' | 'deleted'): Promise<Obj[]> {
    const first = `${base}?limit=200&status=${status}`;
    const items: Obj[] = [];
    let path = first;
    for (let page = 0; page < MAX_PAGES; page++) {
      const data = await this.read(path);
      if (!isObj(data) || !Array.isArray(data.items)) refuse(`${path}: not a page`);
      const list = data as Obj;
      items.push(...(list.items as Json[]).filter(isObj));
      if (list.nextCursor === null || list.nextCursor === undefined) return items;
      if (!isCursor(list.nextCursor)) refuse(`${path}: unreadable cursor`);
      path = `${first}&cursor=${list.nextCursor}`;
    }
    return items;
  }

  // Where a photo lies, from the program's index of mirrored media:
  // {"data": {"libraryId", "albumId", "galleryId"}}.
  async place(mediaId: string): Promise<{ libraryId: string; albumId: string; galleryId: string }> {
    const answer = await this.io.fetch(paths.mediaPlace(encodeURIComponent(mediaId)), { method: 'GET' });
    if (!answer.ok) refuse(`place of ${mediaId}: ${answer.status}`);
    const body: unknown = await answer.json();
    const place = isObj(body) ? body.data : undefined;
    if (!isObj(place) || !isText(place.libraryId) || !isText(place.albumId) || !isText(place.galleryId))
      refuse(`place of ${mediaId}: unreadable`);
    return place as { libraryId: string; albumId: string; galleryId: string };
  }

  expectRevision(record: Obj, field = 'revision') {
    need(this.request.expectedRevision === record[field] && typeof record[field] === 'number', `stale ${field}`);
  }
}

type Composition = { status: number; data: Json | undefined; patches: Patch[]; meta: Meta };
type Route = {
  method: string;
  pattern: string[]; // segments below /v1/studio; ":name" captures
  needsKey: boolean;
  compose: (c: Composer, p: Record<string, string>, key: string, target: string) => Promise<Composition>;
};

// The request names this member with text that is not blank.
const needText = (c: Composer, name: string) => need(isText(c.request[name]) && !isBlank(c.request[name]), name);

const password = () => ({ enabled: false, revision: 0 });
const noCover = () => ({ coverMediaId: null, coverAlbumId: null, coverGalleryId: null, coverSource: 'none' });
const emptyPage = () => ({ items: [], nextCursor: null });

// An edit of a library, album or gallery: only these members may change, a
// blank description becomes null, and something must change.
async function editTree(
  c: Composer,
  record: Obj,
  allowed: string[],
  coverScope: (place: { libraryId: string; albumId: string; galleryId: string }) => boolean,
): Promise<{ edited: Obj; base: Obj }> {
  const extra = ['operationKey', 'expectedRevision', 'coverMediaId'];
  for (const name of Object.keys(c.request)) need(allowed.includes(name) || extra.includes(name), `cannot compose ${name}`);
  c.expectRevision(record);
  const edited: Obj = clone(record);
  const base: Obj = {};
  let changed = false;
  for (const name of allowed) {
    if (!(name in c.request)) continue;
    let value = c.request[name];
    if (name === 'description' && (value === null || isBlank(value))) value = null;
    if (same(record[name], value)) continue;
    base[name] = record[name] ?? null;
    edited[name] = value;
    changed = true;
  }
  if ('coverMediaId' in c.request) {
    const cover = c.request.coverMediaId;
    need(isText(cover) && cover !== '', 'cover is not a media id');
    const place = await c.place(cover as string);
    need(coverScope(place), 'cover lies outside');
    const media = await c.readMedia(paths.media(place.libraryId, place.albumId, place.galleryId), 'ready');
    need(media.some((item) => item.id === cover && item.kind === 'photo'), 'cover is not a photo');
    if (!same(record.coverMediaId, cover)) {
      base.coverMediaId = record.coverMediaId ?? null;
      Object.assign(edited, {
        coverMediaId: cover,
        coverPhotoUid: null,
        coverAlbumId: place.albumId,
        coverGalleryId: place.galleryId,
        coverSource: 'own',
      });
      changed = true;
    }
  }
  need(changed, 'nothing changes');
  edited.revision = num(record.revision) + 1;
  edited.updatedAt = c.now;
  return { edited, base };
}

// A link's state: revoked, blocked, expired, not yet open, or open.
export function accessState(access: Obj, now: Date): string {
  if (access.status === 'revoked') return 'revoked';
  if (access.status === 'blocked' || access.accessStatus !== 'active') return 'blocked';
  if (isText(access.expiresAt) && Date.parse(access.expiresAt) <= now.getTime()) return 'expired';
  if (isText(access.startsAt) && Date.parse(access.startsAt) > now.getTime()) return 'scheduled';
  return 'active';
}

const accessPatches = (l: string, access: Obj): Patch[] => [
  { kind: 'upsert', path: paths.accesses(l), value: access, key: 'accessId', prepend: true },
  { kind: 'set', path: paths.access(l, access.accessId as string), value: access },
];

// The path segments of a library, album and gallery below /v1/studio.
const LIB = ['libraries', ':l'];
const ALB = [...LIB, 'albums', ':a'];
const GAL = [...ALB, 'galleries', ':g'];
const MED = [...GAL, 'media', ':m'];

const routes: Route[] = [
  {
    method: 'POST',
    pattern: ['libraries'],
    needsKey: true,
    async compose(c, _p, key) {
      needText(c, 'title');
      const id = derivedId('library', key);
      const library: Obj = {
        id,
        title: c.request.title as string,
        description: null,
        status: 'draft',
        revision: 0,
        albumCount: 0,
        mediaCount: 0,
        ...noCover(),
        password: password(),
        updatedAt: c.now,
      };
      return {
        status: 201,
        data: library,
        patches: [
          { kind: 'upsert', path: paths.libraries, value: library },
          { kind: 'set', path: paths.library(id), value: library },
          { kind: 'set', path: paths.albums(id), value: [] },
        ],
        meta: { entity: 'library', entityId: id },
      };
    },
  },
  {
    method: 'PATCH',
    pattern: LIB,
    needsKey: true,
    async compose(c, { l }) {
      const current = await c.readObj(paths.library(l));
      const { edited, base } = await editTree(c, current, ['title', 'description', 'status'], (p) => p.libraryId === l);
      return {
        status: 200,
        data: edited,
        patches: [
          { kind: 'set', path: paths.library(l), value: edited },
          { kind: 'upsert', path: paths.libraries, value: edited },
        ],
        meta: { entity: 'library', entityId: l, base, revisionFrom: { path: paths.library(l) } },
      };
    },
  },
  {
    method: 'DELETE',
    pattern: LIB,
    needsKey: true,
    async compose(c, { l }) {
      const current = await c.readObj(paths.library(l));
      c.expectRevision(current);
      const deleted = { ...current, status: 'deleted' };
      return {
        status: 200,
        data: deleted,
        patches: [
          { kind: 'set', path: paths.library(l), value: deleted },
          { kind: 'remove', path: paths.libraries, id: l },
        ],
        meta: { entity: 'library', entityId: l, revisionFrom: { path: paths.library(l) } },
      };
    },
  },
  {
    method: 'POST',
    pattern: [...LIB, 'albums'],
    needsKey: true,
    async compose(c, { l }, key) {
      needText(c, 'title');
      need(c.request.kind === undefined || c.request.kind === null || c.request.kind === 'standard', 'kind');
      await c.readObj(paths.library(l));
      const id = derivedId('album', key);
      const album: Obj = {
        id,
        libraryId: l,
        title: c.request.title as string,
        description: null,
        kind: 'standard',
        builtin: null,
        status: 'draft',
        revision: 0,
        galleryRevision: 0,
        galleryCount: 0,
        mediaCount: 0,
        mediaBytes: 0,
        approval: null,
        ...noCover(),
        password: password(),
        updatedAt: c.now,
      };
      return {
        status: 201,
        data: album,
        patches: [
          { kind: 'upsert', path: paths.albums(l), value: album },
          { kind: 'set', path: paths.album(l, id), value: album },
          { kind: 'set', path: paths.galleries(l, id), value: [] },
          { kind: 'bump', path: paths.library(l), field: 'albumCount', by: 1 },
          { kind: 'bump', path: paths.libraries, id: l, field: 'albumCount', by: 1 },
        ],
        meta: { entity: 'album', entityId: id },
      };
    },
  },
  {
    method: 'PATCH',
    pattern: ALB,
    needsKey: true,
    async compose(c, { l, a }) {
      const current = await c.readObj(paths.album(l, a));
      const { edited, base } = await editTree(
        c,
        current,
        ['title', 'description', 'status'],
        (p) => p.libraryId === l && p.albumId === a,
      );
      return {
        status: 200,
        data: edited,
        patches: [
          { kind: 'set', path: paths.album(l, a), value: edited },
          { kind: 'upsert', path: paths.albums(l), value: edited },
        ],
        meta: { entity: 'album', entityId: a, base, revisionFrom: { path: paths.album(l, a) } },
      };
    },
  },
  {
    method: 'DELETE',
    pattern: ALB,
    needsKey: true,
    async compose(c, { l, a }) {
      const current = await c.readObj(paths.album(l, a));
      c.expectRevision(current);
      need(current.builtin === null || current.builtin === undefined, 'built-in album');
      const deleted = { ...current, status: 'deleted' };
      return {
        status: 200,
        data: deleted,
        patches: [
          { kind: 'set', path: paths.album(l, a), value: deleted },
          { kind: 'remove', path: paths.albums(l), id: a },
          { kind: 'bump', path: paths.library(l), field: 'albumCount', by: -1 },
          { kind: 'bump', path: paths.libraries, id: l, field: 'albumCount', by: -1 },
        ],
        meta: { entity: 'album', entityId: a, revisionFrom: { path: paths.album(l, a) } },
      };
    },
  },
  {
    method: 'POST',
    pattern: [...ALB, 'galleries'],
    needsKey: true,
    async compose(c, { l, a }, key) {
      needText(c, 'title');
      need(!('selectionLimit' in c.request), 'selection galleries');
      const parent = await c.readObj(paths.album(l, a));
      need(parent.kind === 'standard', 'album kind');
      const id = derivedId('gallery', key);
      const gallery: Obj = {
        id,
        libraryId: l,
        albumId: a,
        title: c.request.title as string,
        description: null,
        visibility: 'private',
        status: 'draft',
        revision: 0,
        mediaRevision: 0,
        mediaCount: 0,
        mediaBytes: 0,
        ...noCover(),
        downloadsEnabled: true,
        selectionLimit: null,
        answersLockedAt: null,
        approval: null,
        opensOn: 'all',
        updatedAt: c.now,
      };
      return {
        status: 201,
        data: gallery,
        patches: [
          { kind: 'upsert', path: paths.galleries(l, a), value: gallery },
          { kind: 'set', path: paths.gallery(l, a, id), value: gallery },
          { kind: 'set', path: paths.mediaPage(l, a, id, 'ready'), value: emptyPage() },
          { kind: 'set', path: paths.mediaPage(l, a, id, 'deleted'), value: emptyPage() },
          { kind: 'bump', path: paths.album(l, a), field: 'galleryCount', by: 1 },
          { kind: 'bump', path: paths.albums(l), id: a, field: 'galleryCount', by: 1 },
        ],
        meta: { entity: 'gallery', entityId: id },
      };
    },
  },
  {
    method: 'PATCH',
    pattern: GAL,
    needsKey: true,
    async compose(c, { l, a, g }) {
      const current = await c.readObj(paths.gallery(l, a, g));
      const { edited, base } = await editTree(
        c,
        current,
        ['title', 'description', 'status', 'visibility', 'downloadsEnabled'],
        (p) => p.libraryId === l && p.albumId === a && p.galleryId === g,
      );
      return {
        status: 200,
        data: edited,
        patches: [
          { kind: 'set', path: paths.gallery(l, a, g), value: edited },
          { kind: 'upsert', path: paths.galleries(l, a), value: edited },
        ],
        meta: { entity: 'gallery', entityId: g, base, revisionFrom: { path: paths.gallery(l, a, g) } },
      };
    },
  },
  {
    method: 'DELETE',
    pattern: GAL,
    needsKey: true,
    async compose(c, { l, a, g }) {
      const current = await c.readObj(paths.gallery(l, a, g));
      c.expectRevision(current);
      const deleted = { ...current, status: 'deleted' };
      return {
        status: 200,
        data: deleted,
        patches: [
          { kind: 'set', path: paths.gallery(l, a, g), value: deleted },
          { kind: 'remove', path: paths.galleries(l, a), id: g },
          { kind: 'bump', path: paths.album(l, a), field: 'galleryCount', by: -1 },
          { kind: 'bump', path: paths.albums(l), id: a, field: 'galleryCount', by: -1 },
        ],
        meta: { entity: 'gallery', entityId: g, revisionFrom: { path: paths.gallery(l, a, g) } },
      };
    },
  },
  {
    method: 'POST',
    pattern: [...GAL, 'position'],
    needsKey: true,
    async compose(c, { l, a, g }) {
      const parent = await c.readObj(paths.album(l, a));
      c.expectRevision(parent, 'galleryRevision');
      const listed = (await c.readItems(paths.galleries(l, a))).find((item) => item.id === g);
      need(listed, 'gallery not listed');
      const after = c.request.afterGalleryId ?? null;
      need(after === null || isText(after), 'afterGalleryId');
      const revision = num(parent.galleryRevision) + 1;
      const album = { ...parent, galleryRevision: revision };
      return {
        status: 200,
        data: album,
        patches: [
          { kind: 'move', path: paths.galleries(l, a), value: listed as Obj, after: after as string | null },
          { kind: 'set', path: paths.album(l, a), value: album },
          { kind: 'merge', path: paths.albums(l), id: a, fields: { galleryRevision: revision } },
        ],
        meta: { entity: 'gallery', entityId: g, revisionFrom: { path: paths.album(l, a), field: 'galleryRevision' } },
      };
    },
  },
  {
    method: 'POST',
    pattern: [...MED, 'position'],
    needsKey: true,
    async compose(c, { l, a, g, m }) {
      const gallery = await c.readObj(paths.gallery(l, a, g));
      c.expectRevision(gallery, 'mediaRevision');
      const after = c.request.afterMediaId ?? null;
      need(after === null || isText(after), 'afterMediaId');
      const ready = await c.readMedia(paths.media(l, a, g), 'ready');
      const item = ready.find((i) => i.id === m);
      need(item, 'photo not listed');
      const others = ready.filter((i) => i.id !== m);
      const at = after === null ? 0 : others.findIndex((i) => i.id === after) + 1;
      need(at > 0 || after === null, 'afterMediaId not listed');
      const previous = at > 0 ? num(others[at - 1].position) : null;
      const next = at < others.length ? num(others[at].position) : null;
      const position =
        previous === null && next === null
          ? 1024
          : previous === null
            ? Math.floor(next! / 2)
            : next === null
              ? previous + 1024
              : Math.max(previous, Math.floor((previous + next) / 2));
      const moved = { ...item!, position, updatedAt: c.now };
      return {
        status: 200,
        data: moved,
        patches: [
          { kind: 'move', path: paths.media(l, a, g), value: moved, after: after as string | null, status: 'ready' },
          { kind: 'bump', path: paths.gallery(l, a, g), field: 'mediaRevision', by: 1 },
          { kind: 'bump', path: paths.galleries(l, a), id: g, field: 'mediaRevision', by: 1 },
        ],
        meta: {
          entity: 'media',
          entityId: m,
          revisionFrom: { path: paths.gallery(l, a, g), field: 'mediaRevision' },
        },
      };
    },
  },
  {
    method: 'PUT',
    pattern: [...GAL, 'highlight'],
    needsKey: true,
    async compose(c, { l, a, g }) {
      const { source, subjectId, highlighted } = c.request;
      need(source === 'media' && !isBlank(subjectId) && typeof highlighted === 'boolean', 'highlight request');
      const item = (await c.readMedia(paths.media(l, a, g), 'ready')).find((i) => i.id === subjectId);
      need(item, 'photo not listed');
      return {
        status: 200,
        data: { ...item!, highlighted: highlighted as boolean },
        patches: [
          { kind: 'merge', path: paths.media(l, a, g), status: 'ready', id: subjectId as string, fields: { highlighted: highlighted as boolean } },
        ],
        meta: { entity: 'media', entityId: subjectId as string },
      };
    },
  },
  {
    method: 'PATCH',
    pattern: MED,
    needsKey: true,
    async compose(c, { l, a, g, m }) {
      for (const name of Object.keys(c.request))
        need(['operationKey', 'expectedRevision', 'caption'].includes(name), `cannot compose ${name}`);
      need('caption' in c.request && (c.request.caption === null || isText(c.request.caption)), 'caption');
      const item = (await c.readMedia(paths.media(l, a, g), 'ready')).find((i) => i.id === m);
      need(item && item.kind === 'photo', 'photo not listed');
      c.expectRevision(item!);
      const caption = isBlank(c.request.caption) ? null : (c.request.caption as string);
      const fields: Obj = { caption, revision: num(item!.revision) + 1, updatedAt: c.now };
      return {
        status: 200,
        data: { ...item!, ...fields },
        patches: [{ kind: 'merge', path: paths.media(l, a, g), status: 'ready', id: m, fields }],
        meta: {
          entity: 'media',
          entityId: m,
          base: { caption: item!.caption ?? null },
          revisionFrom: { path: paths.mediaPage(l, a, g, 'ready'), id: m },
        },
      };
    },
  },
  ...([false, true] as const).map(
    (restore): Route => ({
      method: restore ? 'POST' : 'DELETE',
      pattern: restore ? [...MED, 'restore'] : MED,
      needsKey: true,
      async compose(c, { l, a, g, m }) {
        const from = restore ? 'deleted' : 'ready';
        const to = restore ? 'ready' : 'deleted';
        const item = (await c.readMedia(paths.media(l, a, g), from)).find((i) => i.id === m);
        need(item && item.kind === 'photo', 'photo not listed');
        c.expectRevision(item!);
        const changed: Obj = {
          ...item!,
          status: to,
          revision: num(item!.revision) + 1,
          updatedAt: c.now,
          deletedAt: restore ? null : c.now,
        };
        const sign = restore ? 1 : -1;
        const size = num(item!.sizeBytes);
        const media = paths.media(l, a, g);
        const upsert: Patch = restore
          ? { kind: 'upsert', path: media, status: 'ready', value: changed }
          : { kind: 'upsert', path: media, status: 'deleted', prepend: true, value: changed };
        return {
          status: 200,
          data: changed,
          patches: [
            { kind: 'remove', path: media, id: m, status: from },
            upsert,
            { kind: 'bump', path: paths.gallery(l, a, g), field: 'mediaCount', by: sign },
            { kind: 'bump', path: paths.gallery(l, a, g), field: 'mediaBytes', by: sign * size },
            { kind: 'bump', path: paths.galleries(l, a), id: g, field: 'mediaCount', by: sign },
          ],
          meta: { entity: 'media', entityId: m, revisionFrom: { path: paths.mediaPage(l, a, g, from), id: m } },
        };
      },
    }),
  ),
  {
    method: 'POST',
    pattern: ['recipients'],
    needsKey: false,
    async compose(c, _p, key) {
      needText(c, 'displayName');
      const id = derivedId('recipient', key);
      const orNull = (name: string) => (c.request[name] === undefined ? null : c.request[name]);
      const recipient: Obj = {
        id,
        displayName: c.request.displayName as string,
        email: orNull('email'),
        organization: orNull('organization'),
        note: orNull('note'),
        phone: orNull('phone'),
        whatsapp: orNull('whatsapp'),
        locale: (c.request.locale as Json) ?? 'pl',
        socialLinks: (c.request.socialLinks as Json) ?? [],
        hasAvatar: false,
        status: 'active',
        revision: 0,
        createdAt: c.now,
        updatedAt: c.now,
      };
      return {
        status: 201,
        data: recipient,
        patches: [
          ...['active', 'all', 'ready'].map(
            (status): Patch => ({ kind: 'upsert', path: paths.recipients, value: recipient, prepend: true, status }),
          ),
          {
            kind: 'set',
            path: paths.recipient(id),
            value: {
              recipient,
              accesses: [],
              libraries: [],
              albums: [],
              activity: { photoDownloads: 0, galleryDownloads: 0, lastSeenAt: null },
            },
          },
          { kind: 'set', path: `${paths.recipient(id)}/activity`, value: emptyPage() },
        ],
        meta: { entity: 'recipient', entityId: id },
      };
    },
  },
  {
    method: 'PATCH',
    pattern: ['recipients', ':r'],
    needsKey: false,
    async compose(c, { r }) {
      const detail = await c.readObj(paths.recipient(r));
      need(isObj(detail.recipient), 'recipient unreadable');
      const current = detail.recipient as Obj;
      c.expectRevision(current);
      const members = ['displayName', 'email', 'organization', 'note', 'phone', 'whatsapp', 'locale', 'socialLinks', 'status'];
      const edited: Obj = clone(current);
      const base: Obj = {};
      for (const name of members) {
        if (!(name in c.request) || same(current[name], c.request[name])) continue;
        base[name] = current[name] ?? null;
        edited[name] = c.request[name];
      }
      edited.revision = num(current.revision) + 1;
      edited.updatedAt = c.now;
      const patches: Patch[] = [
        { kind: 'merge', path: paths.recipients, id: r, fields: edited },
        { kind: 'merge', path: paths.recipient(r), fields: { recipient: edited } },
      ];
      if ('status' in base) {
        if (edited.status === 'archived') {
          patches.push(
            { kind: 'remove', path: paths.recipients, id: r, status: 'active' },
            { kind: 'remove', path: paths.recipients, id: r, status: 'ready' },
            { kind: 'upsert', path: paths.recipients, value: edited, prepend: true, status: 'archived' },
          );
        } else {
          patches.push(
            { kind: 'remove', path: paths.recipients, id: r, status: 'archived' },
            { kind: 'upsert', path: paths.recipients, value: edited, prepend: true, status: 'active' },
            { kind: 'upsert', path: paths.recipients, value: edited, prepend: true, status: 'ready' },
          );
        }
      }
      return {
        status: 200,
        data: edited,
        patches,
        meta: {
          entity: 'recipient',
          entityId: r,
          base,
          revisionFrom: { path: paths.recipientsWithStatus('all'), id: r },
        },
      };
    },
  },
  {
    method: 'DELETE',
    pattern: ['recipients', ':r'],
    needsKey: false,
    async compose(c, { r }) {
      const detail = await c.readObj(paths.recipient(r));
      need(Array.isArray(detail.accesses) && detail.accesses.length === 0, 'recipient still has links');
      return {
        status: 204,
        data: undefined,
        patches: [{ kind: 'remove', path: paths.recipients, id: r }],
        meta: { entity: 'recipient', entityId: r },
      };
    },
  },
  {
    method: 'POST',
    pattern: [...LIB, 'accesses'],
    needsKey: false,
    async compose(c, { l }, key) {
      const accessId = derivedId('access', key);
      const orNull = (name: string) => (c.request[name] === undefined ? null : c.request[name]);
      const entry = isObj(c.request.entryPoint) ? c.request.entryPoint : { type: 'library' };
      const access: Obj = {
        accessId,
        credentialId: derivedId('credential', key),
        libraryId: l,
        title: orNull('title'),
        grants: orNull('grants'),
        startsAt: orNull('startsAt'),
        expiresAt: orNull('expiresAt'),
        recipientIds: (c.request.recipientIds as Json) ?? [],
        capabilities: (c.request.capabilities as Json) ?? ['view', 'download'],
        entryPoint: { ...entry, libraryId: l },
        requiresIdentity: c.request.requiresIdentity === true,
        status: 'active',
        accessStatus: 'active',
        revision: 0,
        selectorHint: '--------',
        accessCode: null,
        linkUrl: null,
        revokedAt: null,
        createdAt: c.now,
      };
      access.state = accessState(access, new Date(c.now));
      return {
        status: 201,
        data: access,
        patches: accessPatches(l, access),
        meta: { entity: 'access', entityId: accessId, mark: `access:${accessId}:create` },
      };
    },
  },
  {
    method: 'PATCH',
    pattern: [...LIB, 'accesses', ':x'],
    needsKey: false,
    async compose(c, { l, x }) {
      const current = await c.readAccess(l, x);
      need(current.status !== 'revoked', 'revoked link');
      c.expectRevision(current);
      const edited: Obj = clone(current);
      const base: Obj = {};
      const tracked = ['title', 'grants', 'capabilities', 'startsAt', 'expiresAt', 'recipientIds', 'requiresIdentity'];
      for (const name of [...tracked, 'entryPoint']) {
        if (!(name in c.request)) continue;
        if (tracked.includes(name)) base[name] = current[name] ?? null;
        edited[name] = name === 'entryPoint' && isObj(c.request.entryPoint) ? { ...c.request.entryPoint, libraryId: l } : c.request[name];
      }
      if ('status' in c.request) edited.accessStatus = c.request.status;
      edited.revision = num(current.revision) + 1;
      edited.state = accessState(edited, new Date(c.now));
      return {
        status: 200,
        data: edited,
        patches: accessPatches(l, edited),
        meta: { entity: 'access', entityId: x, base, revisionFrom: { path: paths.access(l, x) }, mark: `access:${x}:edit` },
      };
    },
  },
  ...(['status', 'revoke'] as const).map(
    (action): Route => ({
      method: 'POST',
      pattern: [...LIB, 'accesses', ':x', 'credentials', ':cred', action],
      needsKey: false,
      async compose(c, { l, x, cred }) {
        const current = await c.readAccess(l, x);
        need(current.status !== 'revoked', 'revoked link');
        need(current.credentialId === cred, 'another credential');
        const changed: Obj = clone(current);
        let mark: string;
        if (action === 'status') {
          const status = c.request.status;
          need(isText(status) && status !== 'revoked', 'new status');
          need(c.request.expectedStatus === current.status, 'stale status');
          changed.status = status as string;
          changed.state = accessState(changed, new Date(c.now));
          mark = status === 'blocked' ? 'block' : 'unblock';
        } else {
          Object.assign(changed, { status: 'revoked', state: 'revoked', linkUrl: null, revokedAt: c.now });
          mark = 'revoke';
        }
        return {
          status: 200,
          data: changed,
          patches: accessPatches(l, changed),
          meta: { entity: 'access', entityId: x, mark: `access:${x}:${mark}` },
        };
      },
    }),
  ),
  {
    method: 'PUT',
    pattern: ['translations', ':kind', ':id'],
    needsKey: false,
    async compose(c, { kind, id }, _key, target) {
      need(['library', 'album', 'gallery'].includes(kind), 'owner kind');
      const { fields, translations } = c.request;
      need(Array.isArray(fields) && fields.every(isText), 'fields');
      need(
        Array.isArray(translations) &&
          translations.every((t) => isObj(t) && !isBlank(t.locale) && !isBlank(t.field) && !isBlank(t.value)),
        'translations',
      );
      const names = fields as string[];
      const current = await c.readObj(target);
      const kept = (Array.isArray(current.translations) ? current.translations : []).filter(
        (t) => isObj(t) && !names.includes(t.field as string),
      );
      const added = (translations as Obj[])
        .filter((t) => names.includes(t.field as string))
        .map((t) => ({ locale: t.locale, field: t.field, value: (t.value as string).trim() }));
      const byte = (s: unknown) => String(s);
      const merged = [...kept, ...added].sort((p, q) => {
        const [a, b] = [p as Obj, q as Obj];
        if (a.field !== b.field) return byte(a.field) < byte(b.field) ? -1 : 1;
        return byte(a.locale) < byte(b.locale) ? -1 : byte(a.locale) > byte(b.locale) ? 1 : 0;
      });
      const value = { translations: merged };
      return {
        status: 200,
        data: value,
        patches: [{ kind: 'set', path: target, value }],
        meta: { entity: 'content-text', entityId: `${kind}:${id}` },
      };
    },
  },
];

function match(method: string, target: string): { route: Route; params: Record<string, string> } | null {
  if (!target.startsWith(`${STUDIO}/`)) return null;
  const segments = target.slice(STUDIO.length + 1).split('/');
  for (const route of routes) {
    if (route.method !== method || route.pattern.length !== segments.length) continue;
    const params: Record<string, string> = {};
    const ok = route.pattern.every((want, i) => {
      if (want.startsWith(':')) {
        params[want.slice(1)] = segments[i];
        return segments[i] !== '';
      }
      return want === segments[i];
    });
    if (ok) return { route, params };
  }
  return null;
}

// Whether the composer knows this write at all (its checks may still refuse it).
export const composes = (method: string, target: string) => !target.includes('?') && match(method.toUpperCase(), target) !== null;

// Composes the write and queues it with the program. Nothing (null) when the
// write is not one the composer knows, a check or a read fails, or the journal
// does not take the entry.
export async function queueOffline(
  method: string,
  target: string,
  body: string | undefined | null,
  io: ComposerIo,
): Promise<Composed | null> {
  if (body !== undefined && body !== null && typeof body !== 'string') return null;
  if (target.includes('?')) return null;
  let request: Obj = {};
  if (body) {
    try {
      const parsed: unknown = JSON.parse(body);
      if (!isObj(parsed)) return null;
      request = parsed;
    } catch {
      return null;
    }
  }
  const found = match(method.toUpperCase(), target);
  if (!found) return null;
  const { route, params } = found;
  if (route.needsKey && isBlank(request.operationKey)) return null;
  const operationKey = isText(request.operationKey)
    ? request.operationKey
    : `offline-${io.randomUUID?.() ?? crypto.randomUUID()}`;
  let composition: Composition;
  try {
    composition = await route.compose(new Composer(io, request), params, operationKey, target);
  } catch (error) {
    if (error instanceof NotComposed || error instanceof SyntaxError || error instanceof TypeError) return null;
    throw error;
  }
  const entry: Entry = {
    operation: { method: route.method, target, body: body ?? '', operationKey, meta: composition.meta },
    patches: composition.patches,
  };
  let queued: Response;
  try {
    queued = await io.fetch(paths.journal, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(entry),
    });
  } catch {
    return null;
  }
  if (!queued.ok) return null;
  return {
    status: composition.status,
    body: composition.status === 204 ? null : { data: composition.data as Json, meta: { correlationId: 'offline' } },
    entry,
  };
}
