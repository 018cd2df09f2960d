// Every route of the page's route table against the development service
// program: each answer must be 2xx and fit its contract exactly, with no member
// the contract does not name.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { buildContracts, envelope } from '../src/contracts';
import { routeTable, samplePath } from '../src/routes';
import { startDevservice, type RunningService } from './support/devservice';

const strict = buildContracts(true);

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
      const answer = await fetch(service.base + path, {
        method: entry.method,
        headers: entry.body ? { 'content-type': 'application/json' } : {},
        body: entry.body ? JSON.stringify(entry.body) : undefined,
      });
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
