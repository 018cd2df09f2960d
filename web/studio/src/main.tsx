// The studio web application as the desktop program's main window shows it.
import { QueryClient, QueryClientProvider, useQuery } from '@tanstack/react-query';
import { StrictMode, useEffect, useRef, useSyncExternalStore } from 'react';
import { createRoot } from 'react-dom/client';
import { BrowserRouter, Navigate, Route, Routes } from 'react-router-dom';
import { ApiError, createClient } from './client';
import { contracts } from './contracts';
import { createDesktopState } from './desktop';
import { paths } from './paths';
import { screenRedirects, screenRoutes } from './screens';
import { KitProvider, type Kit } from './screens/kit';
import { language, reconcile, routerBase, slugOf, STORED_LOCALE, STORED_THEME } from './start';

declare global {
  interface Window {
    __QUILLARON_PREFERENCES__?: { locale: 'pl' | 'en' | null; theme: 'system' | 'light' | 'dark' | null };
  }
}

const desktop = createDesktopState();
const api = createClient({
  events: {
    connection: (online, mirroredAt) => desktop.update({ online, mirroredAt }),
    queued: () => desktop.update({ pending: desktop.get().pending + 1 }),
    readState: () => void readState(),
  },
});

// The state document; a failing read or an unreadable body is ignored.
async function readState() {
  try {
    const answer = await fetch(paths.state, { headers: { accept: 'application/json' } });
    if (answer.ok) desktop.fromDocument(await answer.json());
  } catch {
    // The next poll tries again.
  }
}

// Offline, reads and writes must still reach the program (its mirror and the
// composer), so queries never pause for the network and never retry by themselves.
const queries = new QueryClient({
  defaultOptions: {
    queries: { networkMode: 'always', retry: false, refetchOnWindowFocus: false },
    mutations: { networkMode: 'always', retry: false },
  },
});

// Back online, or the last queued change sent: every cached answer is read again.
let previous = desktop.get();
desktop.subscribe(() => {
  const now = desktop.get();
  if ((!previous.online && now.online) || (previous.pending > 0 && now.pending === 0 && now.online)) {
    void queries.invalidateQueries();
  }
  previous = now;
});

const post = (path: string, body?: unknown) =>
  fetch(path, {
    method: 'POST',
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  }).catch(() => undefined);

function tellPreferences() {
  const stored = { locale: localStorage.getItem(STORED_LOCALE), theme: localStorage.getItem(STORED_THEME) };
  const { tell, store } = reconcile(window.__QUILLARON_PREFERENCES__, stored);
  if (store.locale) localStorage.setItem(STORED_LOCALE, store.locale);
  if (store.theme) localStorage.setItem(STORED_THEME, store.theme);
  if (tell) void post('/__desktop/preferences', tell);
}

const texts = {
  en: { restoring: 'Restoring session', libraries: 'Libraries', online: 'Online', offline: 'Offline', failed: 'The studio could not be read.' },
  pl: { restoring: 'Przywracanie sesji', libraries: 'Biblioteki', online: 'Online', offline: 'Offline', failed: 'Nie udało się wczytać studia.' },
};
const locale = language(localStorage.getItem(STORED_LOCALE), navigator.language);
const words = texts[locale];
const kit: Kit = { api, desktop, locale };

function Libraries() {
  const libraries = useQuery({ queryKey: [paths.libraries], queryFn: () => api.call(contracts.libraries, { path: paths.libraries }) });
  if (libraries.isError) return <p role="alert">{words.failed}</p>;
  const items = libraries.data === undefined ? [] : Array.isArray(libraries.data) ? libraries.data : libraries.data.items;
  return (
    <main>
      <h1>{words.libraries}</h1>
      <ul>
        {items.map((library) => (
          <li key={library.id}>{library.title}</li>
        ))}
      </ul>
    </main>
  );
}

function Footer() {
  const state = useSyncExternalStore(desktop.subscribe, desktop.get);
  useEffect(() => {
    void readState();
    const poll = window.setInterval(() => void readState(), 3000);
    return () => window.clearInterval(poll);
  }, []);
  return <footer>{state.online ? words.online : words.offline}</footer>;
}

// The address names another studio than the session's: switch to it when the
// person belongs to it, else show the session's own studio. Without a studio in
// the address, the same screen of the session's studio.
async function goToStudio(sessionSlug: string, wanted: string | null) {
  if (wanted === null) {
    window.location.replace(`/s/${sessionSlug}${window.location.pathname}${window.location.search}`);
    return;
  }
  try {
    const memberships = await api.call(contracts.memberships, { path: paths.memberships });
    const membership = memberships.find((m) => m.slug === wanted);
    if (membership) {
      await api.call(contracts.session, { method: 'POST', path: paths.switchStudio, body: { json: { tenantId: membership.tenantId } } });
      window.location.reload();
      return;
    }
  } catch {
    // Falls through to the session's own studio.
  }
  window.location.replace(`/s/${sessionSlug}/libraries`);
}

function App() {
  const session = useQuery({ queryKey: [paths.session], queryFn: () => api.call(contracts.session, { path: paths.session }) });
  const ready = useRef(false);
  useEffect(() => {
    if (session.isPending || ready.current) return;
    ready.current = true;
    void post(paths.ready);
    if (session.error instanceof ApiError && session.error.status === 401) window.location.replace('/__desktop/welcome');
  }, [session.isPending, session.error]);

  const wanted = slugOf(window.location.pathname);
  const elsewhere = session.data !== undefined && wanted !== session.data.slug;
  useEffect(() => {
    if (!elsewhere || !session.data) return;
    void goToStudio(session.data.slug, wanted);
  }, [elsewhere, session.data, wanted]);

  if (session.isPending || elsewhere) return <p>{words.restoring}</p>;
  return (
    <KitProvider kit={kit}>
      <BrowserRouter basename={routerBase(window.location.pathname)}>
        <Routes>
          <Route path="/libraries" element={<Libraries />} />
          {screenRoutes.map(({ path, screen: Screen }) => (
            <Route key={path} path={path} element={<Screen />} />
          ))}
          {screenRedirects
            .filter(({ from }) => !from.includes(':'))
            .map(({ from, to }) => (
              <Route key={from} path={from} element={<Navigate to={to} replace />} />
            ))}
          <Route path="*" element={<Navigate to="/libraries" replace />} />
        </Routes>
        <Footer />
      </BrowserRouter>
    </KitProvider>
  );
}

tellPreferences();
createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <QueryClientProvider client={queries}>
      <App />
    </QueryClientProvider>
  </StrictMode>,
);
