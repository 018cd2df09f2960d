// The page's singletons: the desktop state, the API client, the query cache,
// the language and the notices.
import './preferences';
import { MutationCache, QueryCache, QueryClient } from '@tanstack/react-query';
import { ApiError, createClient } from '../client';
import { createDesktopState } from '../desktop';
import { language, STORED_LOCALE } from '../start';
import { wordsFor } from './i18n';
import { callLocal, local } from './local';

export const desktop = createDesktopState();
export const words = wordsFor(language(localStorage.getItem(STORED_LOCALE), navigator.language));
document.documentElement.lang = words.locale;

// The state document; a failing read or an unreadable body is ignored.
export async function readState() {
  const answer = await callLocal(local.state);
  if (answer && answer.status === 200) desktop.fromDocument(answer.json);
}

export const api = createClient({
  events: {
    connection: (online, mirroredAt) => desktop.update({ online, mirroredAt }),
    queued: () => desktop.update({ pending: desktop.get().pending + 1 }),
    readState: () => void readState(),
  },
});

// Notices shown above the screens; each has a key so that a repeat replaces it.
export type Notice = { key: string; text: string };
let notices: Notice[] = [];
const noticeListeners = new Set<() => void>();
export const noticeStore = {
  get: () => notices,
  subscribe(listener: () => void) {
    noticeListeners.add(listener);
    return () => void noticeListeners.delete(listener);
  },
  show(notice: Notice) {
    notices = [...notices.filter((n) => n.key !== notice.key), notice];
    for (const listener of noticeListeners) listener();
  },
  dismiss(key: string) {
    notices = notices.filter((n) => n.key !== key);
    for (const listener of noticeListeners) listener();
  },
};

// "RATE_LIMITED": wait the "retry-after" minutes, rounded up, at least 1.
export function rateLimitMinutes(retryAfterSeconds: number | null): number {
  return Math.max(1, Math.ceil((retryAfterSeconds ?? 0) / 60));
}

function noticeFor(error: unknown) {
  if (error instanceof ApiError && error.code === 'RATE_LIMITED') {
    noticeStore.show({ key: 'rate-limited', text: words.t('rateLimited', { count: rateLimitMinutes(error.record.retryAfterSeconds) }) });
  }
}

// Offline, reads and writes must still reach the program (its mirror and the
// composer), so queries never pause for the network and never retry by themselves.
export const queries = new QueryClient({
  queryCache: new QueryCache({ onError: noticeFor }),
  mutationCache: new MutationCache({ onError: noticeFor }),
  defaultOptions: {
    queries: { networkMode: 'always', retry: false, refetchOnWindowFocus: false },
    mutations: { networkMode: 'always', retry: false },
  },
});

// Images that failed to load, to load again when the connection returns.
const failedImages = new Set<HTMLImageElement>();
document.addEventListener(
  'error',
  (event) => {
    if (event.target instanceof HTMLImageElement) failedImages.add(event.target);
  },
  true,
);
function reloadFailedImages() {
  for (const image of failedImages) {
    const source = image.getAttribute('src');
    if (source !== null && image.isConnected) {
      image.removeAttribute('src');
      image.setAttribute('src', source);
    }
  }
  failedImages.clear();
}

// Back online, or the last queued change sent: every cached answer is read again.
let previous = desktop.get();
desktop.subscribe(() => {
  const now = desktop.get();
  const back = !previous.online && now.online;
  if (back || (previous.pending > 0 && now.pending === 0 && now.online)) void queries.invalidateQueries();
  if (back) reloadFailedImages();
  previous = now;
});

// "Synchronise" on one element, or on everything: then the state, then every answer.
export async function synchronise(path?: string) {
  await callLocal(local.sync, { json: path === undefined ? {} : { path } });
  await readState();
  void queries.invalidateQueries();
}
