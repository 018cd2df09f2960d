// Serves the built application the way the program's own origin does for the
// parts the page's start needs: its files (client routes get index.html) under
// a policy without eval, the service paths passed on to a development service,
// and the local endpoints the start calls, recorded. With `offline` set it
// answers as the program does without a connection: reads it answered before
// from its copy (marked with "x-quillaron-mirror"), everything else "Offline";
// the journal takes what the page queues.
import { existsSync, readFileSync, statSync } from 'node:fs';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize, resolve } from 'node:path';

export const PAGE_POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; connect-src 'self'";

const types: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
};

export type LocalCall = { method: string; path: string; body: string };

export type PageServer = {
  base: string;
  calls: LocalCall[]; // the local endpoints' calls
  forwarded: string[]; // "METHOD path body" of each service call
  offline: boolean;
  journal: string[]; // bodies posted to the journal
  close(): Promise<void>;
};

const offlineAnswer = JSON.stringify({ error: { code: 'INTERNAL_ERROR', message: 'Offline' }, meta: { correlationId: 'desktop' } });

export function builtApplication(): string {
  const dir = process.env.QS_STUDIO_DIST ?? resolve(__dirname, '../../../../build/web/studio');
  if (!existsSync(join(dir, 'index.html'))) throw new Error(`no built application in ${dir}: build the program or set QS_STUDIO_DIST`);
  return dir;
}

const readBody = (request: IncomingMessage) =>
  new Promise<Buffer>((done) => {
    const chunks: Buffer[] = [];
    request.on('data', (c: Buffer) => chunks.push(c));
    request.on('end', () => done(Buffer.concat(chunks)));
  });

export async function startPageServer(dist: string, service: string): Promise<PageServer> {
  const calls: LocalCall[] = [];
  const forwarded: string[] = [];
  const journal: string[] = [];
  const copies = new Map<string, { at: string; body: Buffer }>();
  const state = { offline: false };
  const server: Server = createServer(async (request: IncomingMessage, response: ServerResponse) => {
    const url = new URL(request.url ?? '/', 'http://page.invalid');
    const body = await readBody(request);
    const target = url.pathname + url.search;
    if (url.pathname.startsWith('/v1/') && state.offline) {
      const copy = request.method === 'GET' ? copies.get(target) : undefined;
      if (copy) response.writeHead(200, { 'content-type': 'application/json', 'x-quillaron-mirror': copy.at }).end(copy.body);
      else response.writeHead(503, { 'content-type': 'application/json', 'x-quillaron-offline': '1' }).end(offlineAnswer);
      return;
    }
    if (url.pathname.startsWith('/v1/')) {
      forwarded.push(`${request.method} ${target} ${body.toString('utf8')}`.trim());
      const headers: Record<string, string> = {};
      for (const name of ['content-type', 'x-quillaron-operation-key']) {
        if (request.headers[name]) headers[name] = String(request.headers[name]);
      }
      const answer = await fetch(service + target, {
        method: request.method,
        headers,
        body: body.length > 0 ? new Uint8Array(body) : undefined,
      });
      const bytes = Buffer.from(await answer.arrayBuffer());
      if (request.method === 'GET' && answer.ok && answer.headers.get('content-type')?.startsWith('application/json')) {
        const kept = JSON.parse(bytes.toString('utf8'));
        kept.meta = { correlationId: 'mirror' };
        copies.set(target, { at: new Date().toISOString(), body: Buffer.from(JSON.stringify(kept)) });
      }
      response.writeHead(answer.status, { 'content-type': answer.headers.get('content-type') ?? 'application/octet-stream' });
      response.end(bytes);
      return;
    }
    if (url.pathname === '/__desktop/journal' && request.method === 'POST') {
      journal.push(body.toString('utf8'));
      response.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify({ pending: journal.length }));
      return;
    }
    if (url.pathname.startsWith('/__desktop/')) {
      calls.push({ method: request.method ?? '', path: url.pathname, body: body.toString('utf8') });
      response.writeHead(204).end();
      return;
    }
    const file = normalize(join(dist, url.pathname));
    const served = file.startsWith(dist) && existsSync(file) && statSync(file).isFile() ? file : join(dist, 'index.html');
    response.writeHead(200, {
      'content-type': types[extname(served)] ?? 'application/octet-stream',
      'content-security-policy': PAGE_POLICY,
      'x-content-type-options': 'nosniff',
    });
    response.end(readFileSync(served));
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address() as AddressInfo;
  return {
    base: `http://127.0.0.1:${port}`,
    calls,
    forwarded,
    journal,
    get offline() {
      return state.offline;
    },
    set offline(value: boolean) {
      state.offline = value;
    },
    close: () => new Promise<void>((done) => server.close(() => done())),
  };
}
