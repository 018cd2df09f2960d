// The page's runtime, made once by main.tsx and handed to every screen on the
// kit: the desktop state, the API client, the query cache, the language, the
// local endpoints and the notices. Nothing here runs when it is imported.
import { MutationCache, QueryCache, QueryClient } from '@tanstack/react-query';
import { ApiError, createClient } from '../client';
import { createDesktopState } from '../desktop';
import { errorText, type Kit } from '../screens/kit_core';
import { followTheme, language, reconcile, STORED_LOCALE, STORED_THEME } from '../start';
import { sessionOptions } from '../frame_reads';
import { loadTexts, textsFor } from '../texts';
import { localCaller, local } from './local';
import { createNotices } from './notices';

declare global {
  interface Window {
    __QUILLARON_PREFERENCES__?: { locale: 'pl' | 'en' | null; theme: 'system' | 'light' | 'dark' | null };
  }
}

export type Runtime = {
  kit: Kit;
  queries: QueryClient;
  // Says once per page load that the page is ready.
  ready(): void;
  // Starts what the page does on its own (telling the desktop the page's
  // preferences, the theme, reloading after the connection returns); gives
  // the function that stops it.
  start(): () => void;
};

// Made once the page's language is known and its texts are loaded.
export async function createRuntime(win: Window): Promise<Runtime> {
  const storage = win.localStorage;
  // The desktop's and the page's stored choices are reconciled before the
  // language is chosen from them.
  const stored = { locale: storage.getItem(STORED_LOCALE), theme: storage.getItem(STORED_THEME) };
  const { tell, store } = reconcile(win.__QUILLARON_PREFERENCES__, stored);
  if (store.locale) storage.setItem(STORED_LOCALE, store.locale);
  if (store.theme) storage.setItem(STORED_THEME, store.theme);
  const locale = language(storage.getItem(STORED_LOCALE), win.navigator.language);
  const texts = loadTexts(locale);

  const call = localCaller((input, init) => win.fetch(input, init));
  const desktop = createDesktopState();
  const notices = createNotices();

  // The state document; a failing read or an unreadable body is ignored.
  const readState = async () => {
    const answer = await call(local.state);
    if (answer && answer.status === 200) desktop.fromDocument(answer.json);
  };

  const api = createClient({
    fetch: (input, init) => win.fetch(input, init),
    events: {
      connection: (online, mirroredAt) => desktop.update({ online, mirroredAt }),
      queued: () => desktop.update({ pending: desktop.get().pending + 1 }),
      readState: () => void readState(),
    },
  });

  // An error may come before the texts are loaded: the notice waits for them.
  const noticeFor = (error: unknown) => {
    if (!(error instanceof ApiError && error.code === 'RATE_LIMITED')) return;
    void texts.then(() => notices.show({ key: 'rate-limited', text: errorText(error, textsFor(locale)).text }));
  };

  // Offline, reads and writes must still reach the program (its mirror and the
  // composer), so queries never pause for the network and never retry by themselves.
  const queries = new QueryClient({
    queryCache: new QueryCache({ onError: noticeFor }),
    mutationCache: new MutationCache({ onError: noticeFor }),
    defaultOptions: {
      queries: { networkMode: 'always', retry: false, refetchOnWindowFocus: false },
      mutations: { networkMode: 'always', retry: false },
    },
  });

  void queries.prefetchQuery(sessionOptions(api));
  await texts;

  // "Synchronise" on one element, or on everything: then the state, then every answer.
  const synchronise = async (path?: string) => {
    await call(local.sync, { json: path === undefined ? {} : { path } });
    await readState();
    void queries.invalidateQueries();
  };

  let readySent = false;
  const ready = () => {
    if (readySent) return;
    readySent = true;
    void call(local.ready, { method: 'POST' });
  };

  const start = () => {
    const document = win.document;
    document.documentElement.lang = locale;
    if (tell) void call(local.preferences, { json: tell });
    const stopTheme = followTheme(win, () => storage.getItem(STORED_THEME));

    // Images that failed to load, to load again when the connection returns.
    const failedImages = new Set<HTMLImageElement>();
    const failed = (event: Event) => {
      if (event.target instanceof HTMLImageElement) failedImages.add(event.target);
    };
    document.addEventListener('error', failed, true);
    const reloadFailedImages = () => {
      for (const image of failedImages) {
        const source = image.getAttribute('src');
        if (source !== null && image.isConnected) {
          image.removeAttribute('src');
          image.setAttribute('src', source);
        }
      }
      failedImages.clear();
    };

    // Back online, or the last queued change sent: every cached answer is read again.
    let previous = desktop.get();
    const stop = desktop.subscribe(() => {
      const now = desktop.get();
      const back = !previous.online && now.online;
      if (back || (previous.pending > 0 && now.pending === 0 && now.online)) void queries.invalidateQueries();
      if (back) reloadFailedImages();
      previous = now;
    });
    return () => {
      stop();
      stopTheme();
      document.removeEventListener('error', failed, true);
    };
  };

  return { kit: { api, desktop, locale, local: call, notices, readState, synchronise }, queries, ready, start };
}
