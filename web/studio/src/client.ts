// The page's API client: every call to a service path goes to the program's
// own origin, which sends it on, answers it from its mirror while offline, or
// refuses it as something that must stay on this computer. Failures become one
// error record; writes the program cannot send are composed here and queued.
import type { z } from 'zod/mini';
import { envelope } from './shapes';
import type { Composed, ComposerIo } from './queue';

export type ApiErrorCode =
  | 'HTTP_ERROR'
  | 'NETWORK_ERROR'
  | 'LOCAL'
  | 'OFFLINE'
  | 'INVALID_RESPONSE'
  | (string & {});

export type ApiErrorRecord = {
  status: number; // 0 when there was no answer
  code: ApiErrorCode;
  message: string;
  correlationId: string;
  retryAfterSeconds: number | null;
};

export class ApiError extends Error {
  constructor(readonly record: ApiErrorRecord) {
    super(record.message);
    this.name = 'ApiError';
  }
  get code() {
    return this.record.code;
  }
  get status() {
    return this.record.status;
  }
}

// What the client tells the rest of the page about the connection.
export type ConnectionEvents = {
  // From every ordinary answer: offline with the time of a mirrored copy, offline,
  // or online.
  connection(online: boolean, mirroredAt: string | null): void;
  // A write was queued after an "Offline" answer (not after "Local").
  queued(): void;
  // Read the desktop state again at once.
  readState(): void;
};

export type QueueOffline = (
  method: string,
  target: string,
  body: string | undefined,
  io: ComposerIo,
) => Promise<Composed | null>;

export type ClientOptions = {
  fetch?: (input: string, init?: RequestInit) => Promise<Response>;
  events?: Partial<ConnectionEvents>;
  // The composer lives in its own module, loaded on first need.
  loadComposer?: () => Promise<{ queueOffline: QueueOffline }>;
};

// A request body: JSON (sent as its text) or a file's bytes. Never a Blob, so
// nothing depends on how the web view hands Blobs to the program.
export type RequestBody = { json: unknown } | { bytes: ArrayBuffer; contentType?: string };

export type ApiRequest = {
  method?: 'GET' | 'POST' | 'PUT' | 'PATCH' | 'DELETE';
  path: string;
  body?: RequestBody;
  headers?: Record<string, string>;
};

const ASK_SERVER = 'x-quillaron-ask-server';

function cookie(name: string): string | null {
  if (typeof document === 'undefined') return null;
  for (const part of document.cookie.split(';')) {
    const [key, ...rest] = part.trim().split('=');
    if (key === name) return decodeURIComponent(rest.join('='));
  }
  return null;
}

function retryAfter(headers: Headers): number | null {
  const value = headers.get('retry-after');
  return value !== null && /^\d+$/.test(value.trim()) ? Number(value.trim()) : null;
}

const headerOr = (headers: Headers, fallback: string) => headers.get('x-correlation-id') ?? fallback;

export function createClient(options: ClientOptions = {}) {
  const doFetch = options.fetch ?? ((input: string, init?: RequestInit) => fetch(input, init));
  const events = options.events ?? {};
  const loadComposer = options.loadComposer ?? (() => import('./queue'));
  const io: ComposerIo = { fetch: doFetch };

  const fail = (record: Omit<ApiErrorRecord, 'retryAfterSeconds'> & { retryAfterSeconds?: number | null }): never => {
    throw new ApiError({ retryAfterSeconds: null, ...record });
  };

  async function send<T extends z.ZodMiniType>(schema: T, request: ApiRequest, askServer: boolean): Promise<z.infer<T>> {
    const method = request.method ?? 'GET';
    const headers: Record<string, string> = { accept: 'application/json', ...request.headers };
    let bodyText: string | undefined;
    let body: BodyInit | undefined;
    if (request.body && 'json' in request.body) {
      bodyText = JSON.stringify(request.body.json);
      body = bodyText;
      headers['content-type'] = 'application/json';
    } else if (request.body && 'bytes' in request.body) {
      body = request.body.bytes;
      headers['content-type'] = request.body.contentType ?? 'application/octet-stream';
    }
    if (method !== 'GET') {
      const csrf = cookie('csrf_token');
      if (csrf) headers['X-CSRF-Token'] = csrf;
    }
    if (askServer) headers[ASK_SERVER] = '1';

    let answer: Response;
    try {
      answer = await doFetch(request.path, { method, headers, body });
    } catch {
      return fail({ status: 0, code: 'NETWORK_ERROR', message: 'No connection', correlationId: 'unavailable' });
    }

    const local = !answer.ok && answer.headers.has('x-quillaron-local');
    const offline = answer.headers.has('x-quillaron-offline');
    if (!local) {
      const mirror = answer.headers.get('x-quillaron-mirror');
      if (mirror !== null) events.connection?.(false, mirror);
      else if (offline) events.connection?.(false, null);
      else events.connection?.(true, null);
    }

    if (local || offline) {
      if (method !== 'GET') {
        const composed = await compose(method, request.path, bodyText);
        if (composed) {
          const parsed = composed.status === 204 ? { success: true as const, data: undefined } : envelope(schema).safeParse(composed.body);
          if (parsed.success) {
            if (!local) events.queued?.();
            events.readState?.();
            return composed.status === 204 ? (undefined as z.infer<T>) : (parsed.data as { data: z.infer<T> }).data;
          }
        }
        if (local && !askServer && !request.headers?.[ASK_SERVER]) return send(schema, request, true);
      }
      return fail({
        status: answer.status,
        code: local ? 'LOCAL' : 'OFFLINE',
        message: local ? 'Local' : 'Offline',
        correlationId: headerOr(answer.headers, 'unknown'),
      });
    }

    const text = answer.status === 204 ? '' : await answer.text().catch(() => '');
    let json: unknown = undefined;
    if (text !== '') {
      try {
        json = JSON.parse(text);
      } catch {
        json = undefined;
      }
    }
    if (!answer.ok) {
      const envelopeError = json as { error?: { code?: unknown; message?: unknown }; meta?: { correlationId?: unknown } };
      const code = envelopeError?.error?.code;
      if (typeof code === 'string') {
        return fail({
          status: answer.status,
          code,
          message: typeof envelopeError.error?.message === 'string' ? envelopeError.error.message : code,
          correlationId:
            typeof envelopeError.meta?.correlationId === 'string' ? envelopeError.meta.correlationId : headerOr(answer.headers, 'unknown'),
          retryAfterSeconds: retryAfter(answer.headers),
        });
      }
      return fail({
        status: answer.status,
        code: 'HTTP_ERROR',
        message: `HTTP ${answer.status}`,
        correlationId: headerOr(answer.headers, 'unknown'),
        retryAfterSeconds: retryAfter(answer.headers),
      });
    }
    if (answer.status === 204) {
      if (schema.safeParse(undefined).success) return undefined as z.infer<T>;
    } else {
      const parsed = envelope(schema).safeParse(json);
      if (parsed.success) return (parsed.data as { data: z.infer<T> }).data;
    }
    return fail({
      status: answer.status,
      code: 'INVALID_RESPONSE',
      message: 'The answer does not have the expected shape',
      correlationId: headerOr(answer.headers, 'unknown'),
    });
  }

  async function compose(method: string, path: string, body: string | undefined): Promise<Composed | null> {
    try {
      const { queueOffline } = await loadComposer();
      return await queueOffline(method, path, body, io);
    } catch {
      return null;
    }
  }

  return {
    // Sends one API call and gives the answer's "data", checked against `schema`.
    call<T extends z.ZodMiniType>(schema: T, request: ApiRequest): Promise<z.infer<T>> {
      return send(schema, request, false);
    },
  };
}

export type ApiClient = ReturnType<typeof createClient>;
