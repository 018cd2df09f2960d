// The desktop state the page keeps: one record, replaced as a whole and
// announced to its subscribers only when a value changed (lists element by
// element, the Lightroom request by its challenge).
export type LightroomRequest = { challenge: string; pluginVersion: string; deviceName: string };

export type DesktopState = {
  online: boolean;
  mirroredAt: string | null;
  pending: number;
  failed: number;
  uploadsWaiting: number;
  uploadsFailed: number;
  uploadsLocal: number;
  uploadsPaused: boolean;
  version: string;
  local: string[];
  sending: string[];
  waiting: string[];
  queued: string[];
  lightroomRequest: LightroomRequest | null;
  updateReady: string | null;
};

export const startState = (): DesktopState => ({
  online: true,
  mirroredAt: null,
  pending: 0,
  failed: 0,
  uploadsWaiting: 0,
  uploadsFailed: 0,
  uploadsLocal: 0,
  uploadsPaused: false,
  version: '',
  local: [],
  sending: [],
  waiting: [],
  queued: [],
  lightroomRequest: null,
  updateReady: null,
});

type Doc = Record<string, unknown>;
const isDoc = (v: unknown): v is Doc => typeof v === 'object' && v !== null && !Array.isArray(v);
// Counts count only as whole numbers above 0.
const count = (v: unknown) => (typeof v === 'number' && Number.isInteger(v) && v > 0 ? v : 0);
const texts = (v: unknown) => (Array.isArray(v) ? v.filter((e): e is string => typeof e === 'string') : []);
const text = (v: unknown) => (typeof v === 'string' ? v : '');

// The state after a read of the state document: everything but the connection
// comes from it; it only ever sets `online` back to true.
export function fromStateDocument(current: DesktopState, doc: unknown): DesktopState {
  if (!isDoc(doc)) return current;
  const uploads = isDoc(doc.uploads) ? doc.uploads : {};
  const lightroom = isDoc(doc.lightroomRequest) ? doc.lightroomRequest : null;
  const update = isDoc(doc.update) ? doc.update : null;
  return {
    ...current,
    online: doc.online === true ? true : current.online,
    pending: count(doc.pending),
    failed: count(doc.failed),
    uploadsWaiting: count(uploads.waiting),
    uploadsFailed: count(uploads.failed),
    uploadsLocal: count(uploads.local),
    uploadsPaused: uploads.paused === true,
    version: text(doc.version),
    local: texts(doc.local),
    sending: texts(doc.sending),
    waiting: texts(doc.waiting),
    queued: texts(doc.queued),
    lightroomRequest:
      lightroom && typeof lightroom.challenge === 'string' && /^[0-9a-f]{64}$/.test(lightroom.challenge)
        ? { challenge: lightroom.challenge, pluginVersion: text(lightroom.pluginVersion), deviceName: text(lightroom.deviceName) }
        : null,
    updateReady: update && typeof update.version === 'string' && update.version !== '' ? update.version : null,
  };
}

function same(a: DesktopState, b: DesktopState): boolean {
  return (Object.keys(a) as (keyof DesktopState)[]).every((key) => {
    const x = a[key];
    const y = b[key];
    if (Array.isArray(x) && Array.isArray(y)) return x.length === y.length && x.every((e, i) => e === y[i]);
    if (key === 'lightroomRequest') return (x as LightroomRequest | null)?.challenge === (y as LightroomRequest | null)?.challenge;
    return x === y;
  });
}

export function createDesktopState(initial: DesktopState = startState()) {
  let state = initial;
  const listeners = new Set<() => void>();
  const replace = (next: DesktopState) => {
    if (same(state, next)) return;
    state = next;
    for (const listener of listeners) listener();
  };
  return {
    get: () => state,
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    update: (change: Partial<DesktopState>) => replace({ ...state, ...change }),
    fromDocument: (doc: unknown) => replace(fromStateDocument(state, doc)),
  };
}

export type DesktopStore = ReturnType<typeof createDesktopState>;

// Where an element (a library, album or gallery by its API path) stands.
export type Mark = 'local' | 'sending' | 'waiting' | 'synced';

const under = (path: string, above: string) => path === above || path.startsWith(`${above}/`);

export function markOf(element: string, state: Pick<DesktopState, 'local' | 'sending' | 'waiting'>): Mark {
  if (state.local.some((p) => under(element, p))) return 'local';
  if (state.sending.some((p) => under(element, p) || under(p, element))) return 'sending';
  if (state.waiting.some((p) => under(p, element))) return 'waiting';
  return 'synced';
}
