// What every screen stands on: the API client and the desktop state from the
// frame, reads and writes through the query cache, the error notice by code,
// and the rule for writes on things that exist only on this computer.
import { type QueryClient, useMutation, useQueries, useQuery, useQueryClient } from '@tanstack/react-query';
import { createContext, useContext, useState, useSyncExternalStore, type ReactNode } from 'react';
import type { z } from 'zod';
import { ApiError, type ApiClient } from '../client';
import { markOf, type DesktopState, type DesktopStore, type Mark } from '../desktop';
import { isCursor, STUDIO } from '../paths';
import type { Locale } from '../start';

export type Kit = {
  api: ApiClient;
  desktop: DesktopStore;
  locale: Locale;
  // A fresh operation key for every write.
  newKey?: () => string;
  // Opens an outside address as a new-window request, which the program hands
  // to the system opener.
  openOutside?: (url: string) => void;
};

export const KitContext = createContext<Kit | null>(null);

export function KitProvider({ kit, children }: { kit: Kit; children: ReactNode }) {
  return <KitContext.Provider value={kit}>{children}</KitContext.Provider>;
}

export function useKit(): Kit {
  const kit = useContext(KitContext);
  if (!kit) throw new Error('screens need a KitProvider');
  return kit;
}

export function useDesktop(): DesktopState {
  const { desktop } = useKit();
  return useSyncExternalStore(desktop.subscribe, desktop.get, desktop.get);
}

// Texts in both languages: `say({ en, pl })` picks the page's.
export function useSay() {
  const { locale } = useKit();
  return (words: { en: string; pl: string }) => words[locale];
}

export function openOutside(kit: Kit, url: string) {
  if (kit.openOutside) kit.openOutside(url);
  else window.open(url, '_blank', 'noopener');
}

// One answer of the service (or of the program's mirror while offline),
// cached under its path.
const readOf = <T extends z.ZodType>(api: ApiClient, schema: T, path: string | null) => ({
  queryKey: [path],
  queryFn: () => api.call(schema, { path: path! }),
  enabled: path !== null,
});

export function useRead<T extends z.ZodType>(schema: T, path: string | null) {
  const { api } = useKit();
  return useQuery(readOf(api, schema, path));
}

// Answers of one shape at once, one per path (each library's links, say).
export function useReads<T extends z.ZodType>(schema: T, list: string[]) {
  const { api } = useKit();
  return useQueries({ queries: list.map((path) => readOf(api, schema, path)) });
}

// The path of a further page of a list: the list's path and the cursor.
export const pageAt = (path: string, cursor: string) => `${path}${path.includes('?') ? '&' : '?'}cursor=${cursor}`;

type Page = unknown[] | { items: unknown[]; nextCursor?: string | null };

// A list the service gives page by page: the first page, then each further
// page once asked for, following "nextCursor" (a cursor the page cannot follow
// ends the list). Each page is cached under its own path.
export function usePaged<T extends z.ZodType<Page>>(schema: T, path: string) {
  const first = useRead(schema, path);
  const [asked, setAsked] = useState<{ path: string; cursors: string[] }>({ path, cursors: [] });
  const cursors = asked.path === path ? asked.cursors : [];
  const rest = useReads(schema, cursors.map((cursor) => pageAt(path, cursor)));
  const pages = [first, ...rest];
  const last = pages[pages.length - 1].data as Page | undefined;
  const next = last && !Array.isArray(last) && isCursor(last.nextCursor) && !cursors.includes(last.nextCursor) ? last.nextCursor : null;
  return {
    first,
    items: pages.flatMap((page) => itemsOf(page.data as Page | undefined)) as ItemOf<z.infer<T>>[],
    more: next === null ? null : () => setAsked({ path, cursors: [...cursors, next] }),
    waiting: rest.some((page) => page.isPending),
    error: rest.find((page) => page.error)?.error ?? null,
  };
}

type ItemOf<P> = P extends (infer I)[] ? I : P extends { items: (infer I)[] } ? I : never;

// The end of a paged list: "More" while there is a further page, and what went
// wrong reading one.
export function More({ paged }: { paged: Pick<ReturnType<typeof usePaged>, 'more' | 'waiting' | 'error'> }) {
  const say = useSay();
  return (
    <>
      {paged.more && (
        <button type="button" className="qln-more" disabled={paged.waiting} onClick={paged.more}>
          {say({ en: 'More', pl: 'Więcej' })}
        </button>
      )}
      <ErrorNotice error={paged.error} />
    </>
  );
}

export type Write = {
  method: 'POST' | 'PUT' | 'PATCH' | 'DELETE';
  path: string;
  // JSON members besides the operation key, which every write gets fresh; an
  // edit of a versioned thing names the revision the person saw here
  // ("expectedRevision").
  body?: Record<string, unknown>;
  // Or a file's bytes (an image), with the key in a header.
  bytes?: { data: ArrayBuffer; contentType: string };
  // Answers to read again afterwards: every cached path that starts with one
  // of these; every cached answer when the write does not say.
  touches?: string[];
};

// Marks the cached answers a write changed as old, so that the screens read
// them again: every cached path that starts with one of the write's
// `touches`, or every answer when it names none.
export function refreshAfter(queries: QueryClient, write: Pick<Write, 'touches'>) {
  const touches = write.touches;
  if (touches === undefined) return queries.invalidateQueries();
  return queries.invalidateQueries({
    predicate: (query) => {
      const key = query.queryKey[0];
      return typeof key === 'string' && touches.some((path) => key.startsWith(path));
    },
  });
}

// The one write hook of the screens: the write goes out with a fresh
// operation key, and once it has settled (a refusal too: a conflict means the
// copy on screen is old) the answers it touches are read again.
export function useWrite<T extends z.ZodType>(schema: T) {
  const kit = useKit();
  const queries = useQueryClient();
  return useMutation({
    mutationFn: (write: Write) => sendWrite(kit, schema, write),
    onSettled: (_data, _error, write) => refreshAfter(queries, write),
  });
}

// A random version-4 UUID; getRandomValues works where randomUUID is not offered.
export function freshKey(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const h = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// Also used outside a screen's hooks (a folder's new gallery, a video's steps).
export function sendWrite<T extends z.ZodType>(kit: Pick<Kit, 'api' | 'newKey'>, schema: T, write: Write): Promise<z.infer<T>> {
  const operationKey = kit.newKey?.() ?? freshKey();
  if (write.bytes) {
    return kit.api.call(schema, {
      method: write.method,
      path: write.path,
      body: { bytes: write.bytes.data, contentType: write.bytes.contentType },
      headers: { 'x-quillaron-operation-key': operationKey },
    });
  }
  return kit.api.call(schema, { method: write.method, path: write.path, body: { json: { operationKey, ...write.body } } });
}

// The writes the offline composer knows, by method and path below the API root;
// every other write fails offline with "OFFLINE" (a test holds this list to the
// composer's own).
const composed: [string, RegExp][] = [
  ['POST', /^libraries$/],
  ['PATCH', /^libraries\/[^/]+$/],
  ['DELETE', /^libraries\/[^/]+$/],
  ['POST', /^libraries\/[^/]+\/albums$/],
  ['PATCH', /^libraries\/[^/]+\/albums\/[^/]+$/],
  ['DELETE', /^libraries\/[^/]+\/albums\/[^/]+$/],
  ['POST', /^libraries\/[^/]+\/albums\/[^/]+\/galleries$/],
  ['PATCH', /^libraries\/[^/]+\/albums\/[^/]+\/galleries\/[^/]+$/],
  ['DELETE', /^libraries\/[^/]+\/albums\/[^/]+\/galleries\/[^/]+$/],
  ['POST', /^libraries\/[^/]+\/albums\/[^/]+\/galleries\/[^/]+\/position$/],
  ['PUT', /^libraries\/[^/]+\/albums\/[^/]+\/galleries\/[^/]+\/highlight$/],
  ['PATCH', /^libraries\/[^/]+\/albums\/[^/]+\/galleries\/[^/]+\/media\/[^/]+$/],
  ['DELETE', /^libraries\/[^/]+\/albums\/[^/]+\/galleries\/[^/]+\/media\/[^/]+$/],
  ['POST', /^libraries\/[^/]+\/albums\/[^/]+\/galleries\/[^/]+\/media\/[^/]+\/(position|restore)$/],
  ['POST', /^recipients$/],
  ['PATCH', /^recipients\/[^/]+$/],
  ['DELETE', /^recipients\/[^/]+$/],
  ['POST', /^libraries\/[^/]+\/accesses$/],
  ['PATCH', /^libraries\/[^/]+\/accesses\/[^/]+$/],
  ['POST', /^libraries\/[^/]+\/accesses\/[^/]+\/credentials\/[^/]+\/(status|revoke)$/],
  ['PUT', /^translations\/[^/]+\/[^/]+$/],
];

export function composerKnows(method: string, path: string): boolean {
  if (!path.startsWith(`${STUDIO}/`) || path.includes('?')) return false;
  const rest = path.slice(STUDIO.length + 1);
  return composed.some(([m, pattern]) => m === method && pattern.test(rest));
}

// A write on an element (its API path) whose mark is "local" that the composer
// does not know cannot reach the service yet: it is offered disabled, with a
// hint to synchronise first.
export function gate(mark: Mark, method: string, path: string): { disabled: boolean; hint: string | null } {
  if (mark === 'local' && !composerKnows(method, path)) return { disabled: true, hint: 'sync-first' };
  return { disabled: false, hint: null };
}

export function useGate(element: string) {
  const state = useDesktop();
  const say = useSay();
  const mark = markOf(element, state);
  return (method: Write['method'], path: string) => {
    const { disabled } = gate(mark, method, path);
    return {
      disabled,
      title: disabled
        ? say({
            en: 'This exists only on this computer. Synchronise it first.',
            pl: 'To istnieje tylko na tym komputerze. Najpierw je zsynchronizuj.',
          })
        : undefined,
    };
  };
}

// The access actions still queued on this computer ("create", "edit", "block",
// "unblock", "revoke"), from the state document's marks "access:{id}:{action}".
export function queuedActions(accessId: string, queued: readonly string[]): string[] {
  const prefix = `access:${accessId}:`;
  return queued.filter((mark) => mark.startsWith(prefix)).map((mark) => mark.slice(prefix.length));
}

const errorTexts: Record<string, { en: string; pl: string }> = {
  OFFLINE: {
    en: 'Offline: this needs the connection to the service and was not saved.',
    pl: 'Offline: to wymaga połączenia z usługą i nie zostało zapisane.',
  },
  LOCAL: {
    en: 'This exists only on this computer. Synchronise it first.',
    pl: 'To istnieje tylko na tym komputerze. Najpierw je zsynchronizuj.',
  },
  NETWORK_ERROR: { en: 'The program did not answer.', pl: 'Program nie odpowiedział.' },
  INVALID_RESPONSE: { en: 'The answer could not be read.', pl: 'Nie udało się odczytać odpowiedzi.' },
  CONFLICT: {
    en: 'This was changed in the meantime. It has been read again: try once more.',
    pl: 'W międzyczasie to się zmieniło. Wczytano ponownie: spróbuj jeszcze raz.',
  },
  FORBIDDEN: { en: 'You may not do this.', pl: 'Nie możesz tego zrobić.' },
  NOT_FOUND: { en: 'This no longer exists.', pl: 'To już nie istnieje.' },
  ADDON_REQUIRED: { en: 'This needs its add-on.', pl: 'To wymaga dodatku.' },
};

// A failed call, told by its code (the code itself is shown too).
export function ErrorNotice({ error }: { error: unknown }) {
  const say = useSay();
  if (!error) return null;
  const record = error instanceof ApiError ? error.record : null;
  const code = record?.code ?? 'NETWORK_ERROR';
  let text = errorTexts[code] ? say(errorTexts[code]) : (record?.message ?? String(error));
  if (code === 'RATE_LIMITED') {
    const minutes = Math.max(1, Math.ceil((record?.retryAfterSeconds ?? 60) / 60));
    text = say({ en: `Too many requests: wait ${minutes} min.`, pl: `Zbyt wiele żądań: poczekaj ${minutes} min.` });
  }
  return (
    <p role="alert" className="qln-error" data-code={code}>
      {text} <code>{code}</code>
    </p>
  );
}

function OfflineNotice() {
  const say = useSay();
  return (
    <p role="status" className="qln-offline-notice">
      {say({
        en: 'This needs the connection to the service. It comes back when the program is online again.',
        pl: 'To wymaga połączenia z usługą. Wróci, gdy program znów będzie online.',
      })}
    </p>
  );
}

// A screen (or a part) that only the service can answer: while offline it
// shows the notice instead of reading.
export function NeedsService({ children }: { children: ReactNode }) {
  const { online } = useDesktop();
  return online ? <>{children}</> : <OfflineNotice />;
}

// A photo's thumbnail that opens its original, both plain image sources on the
// program's origin (answered from the media cache where it can).
export function Photo({ thumb, original, name }: { thumb: string; original: string; name: string }) {
  const say = useSay();
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" className="qln-photo" title={say({ en: 'Show the original', pl: 'Pokaż oryginał' })} onClick={() => setOpen(true)}>
        <img src={thumb} alt={name} loading="lazy" />
      </button>
      {open && (
        <div className="qln-viewer" role="dialog" aria-label={name}>
          <img src={original} alt={name} />
          <button type="button" onClick={() => setOpen(false)}>
            {say({ en: 'Close', pl: 'Zamknij' })}
          </button>
        </div>
      )}
    </>
  );
}

// A row of tabs, one pressed.
export function Tabs<T extends string>({ tabs, titles, current, choose }: { tabs: readonly T[]; titles: Record<T, { en: string; pl: string }>; current: T; choose: (tab: T) => void }) {
  const say = useSay();
  return (
    <nav className="qln-tabs">
      {tabs.map((tab) => (
        <button key={tab} type="button" aria-pressed={tab === current} onClick={() => choose(tab)}>
          {say(titles[tab])}
        </button>
      ))}
    </nav>
  );
}

// A list answer as its items.
export const itemsOf = <T,>(list: T[] | { items: T[] } | undefined): T[] =>
  list === undefined ? [] : Array.isArray(list) ? list : list.items;

// The outcome of a read: the content, a wait, the offline notice for an answer
// the program's copy does not hold, or the error notice.
export function Loaded<T>({ read, children }: { read: { data: T | undefined; error: unknown; isPending: boolean }; children: (data: T) => ReactNode }) {
  const say = useSay();
  if (read.error instanceof ApiError && read.error.code === 'OFFLINE') return <OfflineNotice />;
  if (read.error) return <ErrorNotice error={read.error} />;
  if (read.isPending || read.data === undefined) return <p className="qln-wait">{say({ en: 'Loading…', pl: 'Wczytywanie…' })}</p>;
  return <>{children(read.data)}</>;
}

export const dateOf = (time: string | null | undefined, locale: Locale) =>
  time ? new Date(time).toLocaleString(locale === 'pl' ? 'pl-PL' : 'en-GB', { dateStyle: 'medium', timeStyle: 'short' }) : '—';
