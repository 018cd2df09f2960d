import { describe, expect, it, vi } from 'vitest';
import { z } from 'zod/mini';
import { ApiError, createClient, type ApiRequest } from '../src/client';
import type { Composed } from '../src/queue';

type Answer = { status: number; body?: unknown; headers?: Record<string, string> } | 'network-failure';

const json = (status: number, body: unknown, headers: Record<string, string> = {}): Answer => ({ status, body, headers });
const ok = (data: unknown, headers: Record<string, string> = {}) => json(200, { data, meta: { correlationId: 'c-1' } }, headers);
const local = json(503, { error: { code: 'INTERNAL_ERROR', message: 'Local' }, meta: { correlationId: 'desktop' } }, { 'x-quillaron-local': '1' });
const offline = json(503, { error: { code: 'INTERNAL_ERROR', message: 'Offline' }, meta: { correlationId: 'desktop' } }, { 'x-quillaron-offline': '1' });

const title = z.object({ title: z.string() });

// A client over answers given in order, recording what it sent and told.
function harness(answers: Answer[], composed: Composed | null = null) {
  const sent: { path: string; init: RequestInit }[] = [];
  const fetch = vi.fn(async (path: string, init: RequestInit = {}) => {
    sent.push({ path, init });
    const next = answers.shift();
    if (!next) throw new Error(`unexpected request ${path}`);
    if (next === 'network-failure') throw new TypeError('Failed to fetch');
    const text = next.body === undefined ? null : typeof next.body === 'string' ? next.body : JSON.stringify(next.body);
    return new Response(text, { status: next.status, headers: next.headers });
  });
  const events = { connection: vi.fn(), queued: vi.fn(), readState: vi.fn() };
  const queueOffline = vi.fn(async () => composed);
  const client = createClient({ fetch, events, loadComposer: async () => ({ queueOffline }) });
  return { client, sent, events, queueOffline };
}

async function failure(promise: Promise<unknown>) {
  try {
    await promise;
  } catch (error) {
    expect(error).toBeInstanceOf(ApiError);
    return (error as ApiError).record;
  }
  throw new Error('the call succeeded');
}

describe('API answers that fail become one error record', () => {
  const cases: { name: string; answer: Answer; expected: object }[] = [
    {
      name: 'an error envelope',
      answer: json(404, { error: { code: 'NOT_FOUND', message: 'Not found' }, meta: { correlationId: 'c-9' } }),
      expected: { status: 404, code: 'NOT_FOUND', message: 'Not found', correlationId: 'c-9', retryAfterSeconds: null },
    },
    {
      name: 'a rate limit with its wait',
      answer: json(429, { error: { code: 'RATE_LIMITED', message: 'Slow down' }, meta: { correlationId: 'c-2' } }, { 'retry-after': '120' }),
      expected: { status: 429, code: 'RATE_LIMITED', correlationId: 'c-2', retryAfterSeconds: 120 },
    },
    {
      name: 'no readable envelope, with a correlation header',
      answer: json(502, '<html>bad gateway</html>', { 'x-correlation-id': 'edge-7', 'retry-after': 'soon' }),
      expected: { status: 502, code: 'HTTP_ERROR', correlationId: 'edge-7', retryAfterSeconds: null },
    },
    {
      name: 'no readable envelope, no header',
      answer: json(500, ''),
      expected: { status: 500, code: 'HTTP_ERROR', correlationId: 'unknown' },
    },
    {
      name: 'no answer at all',
      answer: 'network-failure',
      expected: { status: 0, code: 'NETWORK_ERROR', correlationId: 'unavailable' },
    },
    {
      name: 'a 2xx answer without a correlation id, even with the right data',
      answer: json(200, { data: { title: 'x' } }),
      expected: { status: 200, code: 'INVALID_RESPONSE', correlationId: 'unknown' },
    },
    {
      name: 'a 2xx answer whose data has the wrong shape',
      answer: json(200, { data: { title: 7 }, meta: { correlationId: 'c-3' } }, { 'x-correlation-id': 'c-3' }),
      expected: { status: 200, code: 'INVALID_RESPONSE', correlationId: 'c-3' },
    },
    {
      name: 'a read the program cannot answer offline',
      answer: offline,
      expected: { status: 503, code: 'OFFLINE', correlationId: 'unknown' },
    },
  ];
  it.each(cases)('$name', async ({ answer, expected }) => {
    const { client } = harness([answer]);
    expect(await failure(client.call(title, { path: '/v1/studio/x' }))).toMatchObject(expected);
  });
});

describe('the connection follows the answers', () => {
  const cases: { name: string; answer: Answer; told: [boolean, string | null] | null }[] = [
    { name: 'an ordinary answer', answer: ok({ title: 'a' }), told: [true, null] },
    { name: 'a mirrored copy', answer: ok({ title: 'a' }, { 'x-quillaron-mirror': '2025-03-01T09:00:00.000Z' }), told: [false, '2025-03-01T09:00:00.000Z'] },
    { name: 'a local read that succeeds', answer: ok({ title: 'a' }, { 'x-quillaron-local': '1' }), told: [true, null] },
    { name: 'an offline refusal', answer: offline, told: [false, null] },
    { name: 'a "Local" refusal', answer: local, told: null },
  ];
  it.each(cases)('$name', async ({ answer, told }) => {
    const { client, events } = harness([answer]);
    await client.call(title, { path: '/v1/studio/x' }).catch(() => undefined);
    if (told) expect(events.connection).toHaveBeenCalledWith(...told);
    else expect(events.connection).not.toHaveBeenCalled();
  });
});

describe('writes the program cannot send', () => {
  const composed: Composed = {
    status: 200,
    body: { data: { title: 'Offline title' }, meta: { correlationId: 'offline' } },
    entry: { operation: { method: 'PATCH', target: '/v1/studio/x', body: '', operationKey: 'k', meta: { entity: 'library', entityId: 'x' } }, patches: [] },
  };
  const write: ApiRequest = { method: 'PATCH', path: '/v1/studio/x', body: { json: { operationKey: 'k', title: 'Offline title' } } };

  it('offline: composed, counted as pending at once and the state read again', async () => {
    const { client, events, queueOffline } = harness([offline], composed);
    expect(await client.call(title, write)).toEqual({ title: 'Offline title' });
    expect(queueOffline).toHaveBeenCalledWith('PATCH', '/v1/studio/x', JSON.stringify(write.body && 'json' in write.body ? write.body.json : null), expect.anything());
    expect(events.queued).toHaveBeenCalledTimes(1);
    expect(events.readState).toHaveBeenCalledTimes(1);
  });

  it('"Local": composed without raising the pending count', async () => {
    const { client, events, sent } = harness([local], composed);
    expect(await client.call(title, write)).toEqual({ title: 'Offline title' });
    expect(events.queued).not.toHaveBeenCalled();
    expect(events.readState).toHaveBeenCalledTimes(1);
    expect(sent).toHaveLength(1);
  });

  it('"Local" that cannot be composed is asked of the server once', async () => {
    const { client, sent } = harness([local, json(201, { data: { title: 'From server' }, meta: { correlationId: 's' } })]);
    expect(await client.call(title, write)).toEqual({ title: 'From server' });
    expect(sent).toHaveLength(2);
    expect(new Headers(sent[0].init.headers).get('x-quillaron-ask-server')).toBeNull();
    expect(new Headers(sent[1].init.headers).get('x-quillaron-ask-server')).toBe('1');
    expect(sent[1].init.body).toBe(sent[0].init.body);
  });

  const refusals: { name: string; answers: Answer[]; composed: Composed | null; code: string; requests: number }[] = [
    { name: 'a second "Local" answer', answers: [local, local], composed: null, code: 'LOCAL', requests: 2 },
    { name: 'offline and not composable (never repeated)', answers: [offline], composed: null, code: 'OFFLINE', requests: 1 },
    {
      name: 'a composed answer that does not fit the shape',
      answers: [offline],
      composed: { ...composed, body: { data: { title: 42 } as never, meta: { correlationId: 'offline' } } },
      code: 'OFFLINE',
      requests: 1,
    },
  ];
  it.each(refusals)('fail on $name', async ({ answers, composed: c, code, requests }) => {
    const { client, sent, events } = harness(answers, c);
    expect(await failure(client.call(title, write))).toMatchObject({ code });
    expect(sent).toHaveLength(requests);
    expect(events.queued).not.toHaveBeenCalled();
  });

  it('a composed removal answers without a body', async () => {
    const { client } = harness([offline], { ...composed, status: 204, body: null });
    await expect(client.call(z.undefined(), { method: 'DELETE', path: '/v1/studio/x', body: { json: { operationKey: 'k' } } })).resolves.toBeUndefined();
  });
});

describe('request bodies', () => {
  it('send files as bytes and JSON as text, never as Blobs', async () => {
    const { client, sent } = harness([json(204, undefined), ok({ title: 'a' })]);
    const bytes = new Uint8Array([0xff, 0xd8, 0xff]).buffer;
    await client.call(z.undefined(), { method: 'PUT', path: '/v1/studio/profile/branding/logo', body: { bytes, contentType: 'image/jpeg' } });
    await client.call(title, { method: 'POST', path: '/v1/studio/x', body: { json: { a: 1 } } });
    expect(sent[0].init.body).toBeInstanceOf(ArrayBuffer);
    expect(new Headers(sent[0].init.headers).get('content-type')).toBe('image/jpeg');
    expect(sent[1].init.body).toBe('{"a":1}');
    expect(new Headers(sent[1].init.headers).get('content-type')).toBe('application/json');
  });
});
