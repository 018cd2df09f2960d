// Every route of the page's route table against the development service
// program: each answer must be 2xx and fit its contract exactly, with no member
// the contract does not name.
import { spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { buildContracts, type ContractName, contracts } from '../src/contracts';
import { envelope } from '../src/shapes';
import { routeTable, sample, samplePath } from '../src/routes';
import { devserviceProgram, startDevservice, type RunningService } from './support/devservice';

const strict = buildContracts(true);

// A 1×1 PNG: what the entries that send an image send.
const png = Uint8Array.from(
  atob('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=='),
  (c) => c.charCodeAt(0),
);

describe('the development service answers every route of the page', () => {
  let service: RunningService;
  beforeAll(async () => {
    service = await startDevservice();
  });
  afterAll(() => service?.stop());

  it('with 2xx answers that fit the contracts strictly, in table order', async () => {
    const problems: string[] = [];
    for (const entry of routeTable) {
      const path = samplePath(entry);
      const answer = await fetch(
        service.base + path,
        entry.image
          ? {
              method: entry.method,
              headers: { 'content-type': 'image/png', 'x-quillaron-operation-key': `route-table-${entry.name}` },
              body: png,
            }
          : {
              method: entry.method,
              headers: entry.body ? { 'content-type': 'application/json' } : {},
              body: entry.body ? JSON.stringify(entry.body) : undefined,
            },
      );
      const text = await answer.text();
      if (answer.status < 200 || answer.status > 299) {
        problems.push(`${entry.name}: ${entry.method} ${path} answered ${answer.status} ${text}`);
        continue;
      }
      if (entry.contract === 'nothing') {
        if (answer.status !== 204 || text !== '') problems.push(`${entry.name}: expected 204 without a body`);
        continue;
      }
      const parsed = envelope(strict[entry.contract], true).safeParse(JSON.parse(text));
      if (!parsed.success) problems.push(`${entry.name}: ${JSON.stringify(parsed.error.issues.slice(0, 3))}`);
    }
    expect(problems).toEqual([]);
  });

  it('fails an answer with a member its contract does not name, which the page itself accepts', async () => {
    const answer = await (await fetch(`${service.base}/v1/studio/session`)).json();
    expect(envelope(strict.session, true).safeParse(answer).success).toBe(true);
    const grown = { ...answer, data: { ...answer.data, plan: 'pro' } };
    expect(envelope(strict.session, true).safeParse(grown).success).toBe(false);
    expect(envelope(contracts.session).safeParse(grown).success).toBe(true);
  });

  it('covers every contract the page reads by at least one route', () => {
    const used = new Set(routeTable.map((entry) => entry.contract));
    const unused = Object.keys(strict).filter(
      (name) => !used.has(name as keyof typeof strict) && !['library', 'album', 'gallery', 'media', 'recipient', 'access'].includes(name),
    );
    expect(unused).toEqual([]);
  });
});

// Photos come into a gallery by upload as well as with the studio: every
// route that answers media items answers each of them in the one shape the
// page reads, whichever way the item came.
describe('every media item the development service answers', () => {
  let service: RunningService;
  beforeAll(async () => {
    service = await startDevservice();
  });
  afterAll(() => service?.stop());

  const gallery = `/v1/studio/libraries/${sample.libraryId}/albums/${sample.albumId}/galleries/${sample.galleryId}`;

  it('fits the media contract strictly, after an upload, its bytes, a replacement and every edit', async () => {
    const problems: string[] = [];
    const send = async (method: string, path: string, init: { json?: unknown; bytes?: Uint8Array<ArrayBuffer>; headers?: Record<string, string> } = {}) => {
      const answer = await fetch(service.base + path, {
        method,
        headers: { ...(init.json !== undefined ? { 'content-type': 'application/json' } : {}), ...init.headers },
        body: init.json !== undefined ? JSON.stringify(init.json) : init.bytes,
      });
      const text = await answer.text();
      if (answer.status < 200 || answer.status > 299) {
        problems.push(`${method} ${path} answered ${answer.status} ${text}`);
        return null;
      }
      return JSON.parse(text) as { data: unknown };
    };
    const one = (what: string, answer: { data: unknown } | null) => {
      if (answer === null) return;
      const parsed = envelope(strict.media, true).safeParse(answer);
      if (!parsed.success) problems.push(`${what}: ${JSON.stringify(parsed.error.issues.slice(0, 3))}`);
    };
    const list = async (status: 'ready' | 'deleted') => {
      const answer = await send('GET', `${gallery}/media?limit=200&status=${status}`);
      if (answer === null) return [];
      const parsed = envelope(strict.mediaPage, true).safeParse(answer);
      if (!parsed.success) problems.push(`${status} list: ${JSON.stringify(parsed.error.issues.slice(0, 3))}`);
      return (answer.data as { items: { id: string; revision: number }[] }).items;
    };

    const fixture = await list('ready');
    expect(fixture.length).toBeGreaterThan(0);

    const sha = (bytes: Uint8Array) => createHash('sha256').update(bytes).digest('hex');
    const operationKey = 'desktop-upload-0123456789abcdef0123456789abcdef';
    const declared = await send('POST', `${gallery}/media`, {
      json: { operationKey, fileName: 'new.png', contentType: 'image/png', sha256: sha(png), sizeBytes: png.length },
    });
    one('declared upload', declared);
    const id = (declared?.data as { id: string } | undefined)?.id ?? '';
    one('the same upload declared again', await send('POST', `${gallery}/media`, {
      json: { operationKey, fileName: 'new.png', contentType: 'image/png', sha256: sha(png), sizeBytes: png.length },
    }));
    one('its bytes', await send('PUT', `${gallery}/media/${id}/content`, { bytes: png, headers: { 'content-type': 'image/png' } }));
    const uploaded = (await list('ready')).find((m) => m.id === id);
    expect(uploaded).toBeDefined();

    const other = Uint8Array.from([...png, 0]);
    one('its replacement', await send('PUT', `${gallery}/media/${id}/replacement`, {
      bytes: other,
      headers: {
        'content-type': 'image/png',
        'x-quillaron-operation-key': 'replace-new',
        'x-quillaron-expected-revision': String(uploaded?.revision ?? 0),
        'x-quillaron-sha256': sha(other),
        'x-quillaron-file-name': 'new%20again.png',
      },
    }));
    const revision = async () => (await list('ready')).find((m) => m.id === id)?.revision ?? -1;
    one('its caption', await send('PATCH', `${gallery}/media/${id}`, { json: { operationKey: 'caption-new', expectedRevision: await revision(), caption: 'New' } }));
    one('its highlight', await send('PUT', `${gallery}/highlight`, { json: { operationKey: 'highlight-new', source: 'media', subjectId: id, highlighted: true } }));
    const galleryRevision = ((await send('GET', gallery))?.data as { mediaRevision: number } | undefined)?.mediaRevision;
    one('its place', await send('POST', `${gallery}/media/${id}/position`, { json: { operationKey: 'move-new', expectedRevision: galleryRevision, afterMediaId: null } }));
    one('its trashing', await send('DELETE', `${gallery}/media/${id}`, { json: { operationKey: 'trash-new', expectedRevision: await revision() } }));
    const trashed = (await list('deleted')).find((m) => m.id === id);
    expect(trashed).toBeDefined();
    one('its restoring', await send('POST', `${gallery}/media/${id}/restore`, { json: { operationKey: 'restore-new', expectedRevision: trashed?.revision } }));
    await list('ready');
    expect(problems).toEqual([]);
  });
});

describe('the development service program', () => {
  it('with a state file, goes on where its last run ended: the device stays signed in, and uploads and edits stay', async () => {
    const folder = mkdtempSync(join(tmpdir(), 'qs-devservice-state-'));
    const state = join(folder, 'kept', 'state.json');
    try {
      const first = await startDevservice(['--state', state]);
      let credential = '';
      const photo = Uint8Array.from([...png, 7]);
      const gallery = `/v1/studio/libraries/${sample.libraryId}/albums/${sample.albumId}/galleries/${sample.galleryId}`;
      let mediaId = '';
      try {
        // The browser sign-in, as the program and the browser go through it.
        const verifier = randomBytes(32).toString('base64url');
        const challenge = createHash('sha256').update(verifier).digest('base64url');
        const decided = await fetch(`${first.base}/device/authorize`, {
          method: 'POST',
          headers: { 'content-type': 'application/x-www-form-urlencoded' },
          body: new URLSearchParams({ challenge, state: 's', decision: 'approve' }).toString(),
          redirect: 'manual',
        });
        const code = new URL(decided.headers.get('location') ?? '').searchParams.get('code');
        const token = await fetch(`${first.base}/v1/studio/device/token`, {
          method: 'POST',
          headers: { 'content-type': 'application/json' },
          body: JSON.stringify({ code, verifier }),
        });
        expect(token.status).toBe(200);
        credential = (await token.json()).data.deviceCredential;
        const declared = await fetch(`${first.base}${gallery}/media`, {
          method: 'POST',
          headers: { 'content-type': 'application/json' },
          body: JSON.stringify({
            operationKey: 'desktop-upload-fedcba9876543210fedcba9876543210',
            fileName: 'kept.png',
            contentType: 'image/png',
            sha256: createHash('sha256').update(photo).digest('hex'),
            sizeBytes: photo.length,
          }),
        });
        mediaId = (await declared.json()).data.id;
        const sent = await fetch(`${first.base}${gallery}/media/${mediaId}/content`, { method: 'PUT', headers: { 'content-type': 'image/png' }, body: photo });
        expect(sent.status).toBe(200);
      } finally {
        await first.stop();
      }

      const second = await startDevservice(['--state', state]);
      try {
        const session = await fetch(`${second.base}/v1/studio/device/session`, {
          method: 'POST',
          headers: { authorization: `Bearer ${credential}`, 'content-type': 'application/json' },
          body: JSON.stringify({ tenantId: sample.tenantId }),
        });
        expect(session.status).toBe(200);
        const listed = await (await fetch(`${second.base}${gallery}/media?limit=200&status=ready`)).json();
        expect(listed.data.items.map((m: { id: string }) => m.id)).toContain(mediaId);
        const bytes = new Uint8Array(await (await fetch(`${second.base}${gallery}/media/${mediaId}/content?variant=thumb`)).arrayBuffer());
        expect(Array.from(bytes)).toEqual(Array.from(photo));
      } finally {
        await second.stop();
      }

      // A state file it cannot read stops it with the reason, and stays as it was.
      writeFileSync(state, '{"version":1,"studio":');
      const refused = spawnSync(devserviceProgram(), ['--port', '0', '--state', state], { encoding: 'utf8', timeout: 30_000 });
      expect(refused.status).toBe(1);
      expect(refused.stderr).toContain(state);
      expect(readFileSync(state, 'utf8')).toBe('{"version":1,"studio":');
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });

  it('closes its port on SIGUSR1 and listens again on SIGUSR2 with its studio kept', async () => {
    const service = await startDevservice();
    try {
      const created = await fetch(`${service.base}/v1/studio/libraries`, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ operationKey: 'kept-across', title: 'Kept' }),
      });
      expect(created.status).toBe(201);
      const { data } = await created.json();

      service.signal('SIGUSR1');
      await service.nextLine('closed');
      await expect(fetch(`${service.base}/v1/studio/libraries`)).rejects.toThrow();

      service.signal('SIGUSR2');
      await service.nextLine('listening again');
      const again = await fetch(`${service.base}/v1/studio/libraries/${data.id}`);
      expect(again.status).toBe(200);
      expect((await again.json()).data.title).toBe('Kept');
    } finally {
      await service.stop();
    }
  });
});

// What the desktop program answers in the service's place, from its mirror or
// for things that exist only on this computer, must pass the page's readers.
describe('answers the desktop program makes up', () => {
  const made: { name: string; contract: ContractName; body: unknown }[] = [
    { name: 'the albums of a local library', contract: 'albums', body: { data: [], meta: { correlationId: 'local' } } },
    { name: 'the galleries of a local album', contract: 'galleries', body: { data: [], meta: { correlationId: 'local' } } },
    { name: 'the media of a local gallery', contract: 'mediaPage', body: { data: { items: [], nextCursor: null }, meta: { correlationId: 'local' } } },
    { name: 'the texts of a local gallery', contract: 'translations', body: { data: { translations: [] }, meta: { correlationId: 'local' } } },
    { name: 'media pages joined from the mirror', contract: 'mediaPage', body: { data: { items: [], nextCursor: null }, meta: { correlationId: 'mirror' } } },
  ];
  it.each(made)('$name', ({ contract, body }) => {
    expect(envelope(contracts[contract]).safeParse(body).success).toBe(true);
    expect(envelope(strict[contract], true).safeParse(body).success).toBe(true);
  });

  it('and an answer without its correlation id does not', () => {
    expect(envelope(contracts.albums).safeParse({ data: [] }).success).toBe(false);
    expect(envelope(strict.library, true).safeParse({ data: {}, meta: { correlationId: 'x' } }).success).toBe(false);
  });
});
