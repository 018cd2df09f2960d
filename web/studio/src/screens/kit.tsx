// What every screen stands on: the frame's part (kit_core.tsx), reads and
// writes through the query cache, paged lists, and the rule for writes on
// things that exist only on this computer.
import { type QueryClient, type UseQueryResult, useMutation, useQueries, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState, type ReactNode } from 'react';
import type { z } from 'zod/mini';
import type { ContractName } from '../contracts';
import { markOf, type Mark } from '../desktop';
import { isCursor, STUDIO } from '../paths';
import { readOptions, type DataOf, type Read } from '../reads';
import { type PlainKey, type T } from '../texts';
import { Button } from '../ui';
import { ErrorNotice, OfflineNotice, useDesktop, useKit, useRead, useT, type Kit } from './kit_core';

export * from './kit_core';

export function openOutside(kit: Pick<Kit, 'openOutside'>, url: string) {
  if (kit.openOutside) kit.openOutside(url);
  else window.open(url, '_blank', 'noopener');
}

// The title of a library or album the page has read already, from the cache
// alone (nothing is read for it); null while it has not been read.
export function useCachedTitle<C extends 'library' | 'album'>(read: Read<C>): string | null {
  const { api } = useKit();
  const cached = useQuery({ ...readOptions(api, read), enabled: false });
  return cached.data?.title ?? null;
}

// Answers of one kind at once (each library's links, say).
export function useReads<C extends ContractName>(list: Read<C>[]): UseQueryResult<DataOf<Read<C>>>[] {
  const { api } = useKit();
  return useQueries({ queries: list.map((read) => readOptions(api, read)) }) as UseQueryResult<DataOf<Read<C>>>[];
}

// The path of a further page of a list: the list's path and the cursor.
export const pageAt = (path: string, cursor: string) => `${path}${path.includes('?') ? '&' : '?'}cursor=${cursor}`;

type Page = unknown[] | { items: unknown[]; nextCursor?: string | null };

type ItemOf<P> = P extends (infer I)[] ? I : P extends { items: (infer I)[] } ? I : never;

// A list the service gives page by page: the first page, then each further
// page once asked for, following "nextCursor" (a cursor the page cannot follow
// ends the list). Each page is cached under its own path.
export function usePaged<C extends ContractName>(read: Read<C>) {
  const first = useRead(read);
  const [asked, setAsked] = useState<{ path: string; cursors: string[] }>({ path: read.path, cursors: [] });
  const cursors = asked.path === read.path ? asked.cursors : [];
  const rest = useReads(cursors.map((cursor) => ({ ...read, path: pageAt(read.path, cursor) })));
  const pages = [first, ...rest];
  const last = pages[pages.length - 1].data as Page | undefined;
  const next = last && !Array.isArray(last) && isCursor(last.nextCursor) && !cursors.includes(last.nextCursor) ? last.nextCursor : null;
  return {
    first,
    items: pages.flatMap((page) => itemsOf(page.data as Page | undefined)) as ItemOf<DataOf<Read<C>>>[],
    more: next === null ? null : () => setAsked({ path: read.path, cursors: [...cursors, next] }),
    waiting: rest.some((page) => page.isPending),
    error: rest.find((page) => page.error)?.error ?? null,
  };
}

// The end of a paged list: "More" while there is a further page, and what went
// wrong reading one.
export function More({ paged }: { paged: Pick<ReturnType<typeof usePaged>, 'more' | 'waiting' | 'error'> }) {
  const t = useT();
  return (
    <>
      {paged.more && (
        <Button small disabled={paged.waiting} onClick={paged.more}>
          {t('more')}
        </Button>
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
export function useWrite<T extends z.ZodMiniType>(schema: T) {
  const kit = useKit();
  const queries = useQueryClient();
  return useMutation({
    mutationFn: (write: Write) => sendWrite(kit, schema, write),
    onSettled: (_data, _error, write) => refreshAfter(queries, write),
  });
}

// Also used outside a screen's hooks (a folder's new gallery, a video's steps).
export function sendWrite<T extends z.ZodMiniType>(kit: Pick<Kit, 'api' | 'newKey'>, schema: T, write: Write): Promise<z.infer<T>> {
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
  const t = useT();
  const mark = markOf(element, state);
  return (method: Write['method'], path: string) => {
    const { disabled } = gate(mark, method, path);
    return { disabled, title: disabled ? t('syncFirst') : undefined };
  };
}

// The access actions still queued on this computer ("create", "edit", "block",
// "unblock", "revoke"), from the state document's marks "access:{id}:{action}".
export function queuedActions(accessId: string, queued: readonly string[]): string[] {
  const prefix = `access:${accessId}:`;
  return queued.filter((mark) => mark.startsWith(prefix)).map((mark) => mark.slice(prefix.length));
}

// A list answer as its items.
export const itemsOf = <I,>(list: I[] | { items: I[] } | undefined): I[] =>
  list === undefined ? [] : Array.isArray(list) ? list : list.items;

const roleTexts: Record<string, PlainKey> = { owner: 'roleOwner', collaborator: 'roleCollaborator', assistant: 'roleAssistant' };

// A person's role in a studio as the page's language names it; a role it has
// no name for as the service wrote it.
export const roleName = (t: T, role: string) => (Object.prototype.hasOwnProperty.call(roleTexts, role) ? t(roleTexts[role]) : role);

// A random version-4 UUID; getRandomValues works where randomUUID is not offered.
export function freshKey(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const h = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// A screen (or a part) that only the service can answer: while offline it
// shows the notice instead of reading.
export function NeedsService({ children }: { children: ReactNode }) {
  const { online } = useDesktop();
  return online ? <>{children}</> : <OfflineNotice />;
}
