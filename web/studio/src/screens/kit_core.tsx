// What the frame and the first screen stand on of the screens' kit (kit.tsx
// holds the rest): the page's runtime (the API client, the desktop state, the
// local endpoints, the notices, the language), reads through the query cache,
// and the one way a read's wait, failure or offline state is shown.
import { useQuery } from '@tanstack/react-query';
import { createContext, useContext, useSyncExternalStore, type ReactNode } from 'react';
import type { CallLocal } from '../app/local';
import type { NoticeStore } from '../app/notices';
import { ApiError, type ApiClient } from '../client';
import type { ContractName } from '../contracts';
import type { DesktopState, DesktopStore } from '../desktop';
import { readOptions, type Read } from '../frame_reads';
import type { Locale } from '../start';
import { textsFor, type PlainKey, type T } from '../texts';
import { Notice } from '../ui';

export type Kit = {
  api: ApiClient;
  desktop: DesktopStore;
  locale: Locale;
  // The program's local endpoints.
  local: CallLocal;
  // Notices shown above the screens.
  notices: NoticeStore;
  // Reads the state document now.
  readState: () => Promise<void>;
  // "Synchronise" on one element (its API path), or on everything.
  synchronise: (path?: string) => Promise<void>;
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

// The page's texts in its language.
export function useT(): T {
  return textsFor(useKit().locale);
}

// One answer of the service (or of the program's mirror while offline),
// cached under its path; none is read while there is no read to make.
export function useRead<C extends ContractName>(read: Read<C> | null) {
  const { api } = useKit();
  return useQuery(readOptions(api, read));
}

// "RATE_LIMITED": wait the "retry-after" minutes, rounded up, at least 1.
export function rateLimitMinutes(retryAfterSeconds: number | null): number {
  return Math.max(1, Math.ceil((retryAfterSeconds ?? 0) / 60));
}

const errorTexts: Record<string, PlainKey> = {
  OFFLINE: 'errorOffline',
  LOCAL: 'errorLocal',
  NETWORK_ERROR: 'errorNetwork',
  INVALID_RESPONSE: 'errorInvalid',
  CONFLICT: 'errorConflict',
  FORBIDDEN: 'errorForbidden',
  NOT_FOUND: 'errorNotFound',
  ADDON_REQUIRED: 'errorAddon',
};

// What a failed call says, by its code: the service's own message for a code
// the page has no text of.
export function errorText(error: unknown, t: T): { code: string; text: string } {
  const record = error instanceof ApiError ? error.record : null;
  const code = record?.code ?? 'NETWORK_ERROR';
  if (code === 'RATE_LIMITED') return { code, text: t('rateLimited', { count: rateLimitMinutes(record?.retryAfterSeconds ?? null) }) };
  const key = Object.prototype.hasOwnProperty.call(errorTexts, code) ? errorTexts[code] : undefined;
  return { code, text: key ? t(key) : (record?.message ?? String(error)) };
}

// A failed call, told by its code (the code itself is shown too).
export function ErrorNotice({ error }: { error: unknown }) {
  const t = useT();
  if (!error) return null;
  const { code, text } = errorText(error, t);
  return (
    <Notice tone="error" data-code={code}>
      {text} <code className="qln-code">{code}</code>
    </Notice>
  );
}

export function OfflineNotice() {
  const t = useT();
  return (
    <Notice tone="info" data-offline="needs-service">
      {t('needsService')}
    </Notice>
  );
}

// The outcome of a read, the one way every screen shows it: the content, a
// wait, the offline notice for an answer the program's copy does not hold, or
// the error notice.
export function Loaded<T>({ read, children }: { read: { data: T | undefined; error: unknown; isPending: boolean }; children: (data: T) => ReactNode }) {
  const t = useT();
  if (read.error instanceof ApiError && read.error.code === 'OFFLINE') return <OfflineNotice />;
  if (read.error) return <ErrorNotice error={read.error} />;
  if (read.isPending || read.data === undefined) return <p className="qln-wait">{t('loading')}</p>;
  return <>{children(read.data)}</>;
}

// A time as the page's language writes a date and a time; "—" for none.
export const dateOf = (time: string | null | undefined, locale: Locale) => {
  if (!time) return '—';
  const date = new Date(time);
  if (Number.isNaN(date.getTime())) return time;
  return date.toLocaleString(locale === 'pl' ? 'pl-PL' : 'en-GB', { dateStyle: 'medium', timeStyle: 'short' });
};
