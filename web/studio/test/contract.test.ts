// Every route of the page's route table against the development service
// program: each answer must be 2xx and fit its contract exactly, with no member
// the contract does not name.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { buildContracts, type ContractName, contracts, envelope } from '../src/contracts';
import { routeTable, samplePath } from '../src/routes';
import { startDevservice, type RunningService } from './support/devservice';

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

describe('the development service program', () => {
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
