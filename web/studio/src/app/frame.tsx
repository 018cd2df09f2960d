// The start of the page: the session, the ready signal, the studio of the
// address, the onboarding gate, the router with its redirects and the layouts.
import { QueryClientProvider, useQuery } from '@tanstack/react-query';
import { useEffect, useLayoutEffect, type ReactNode } from 'react';
import { BrowserRouter, Navigate, Route, Routes, useLocation } from 'react-router-dom';
import { ApiError, type ApiClient } from '../client';
import { frameContracts } from '../shapes';
import { framePaths as paths } from '../frame_paths';
import { frameReads as reads, sessionOptions } from '../frame_reads';
import { KitProvider, useKit, useRead, useT } from '../screens/kit_core';
import { routerBase, slugOf } from '../start';
import { FrameBoundary } from './boundary';
import { MainLayout } from './layout';
import { redirectFor, WELCOME } from './redirects';
import type { Runtime } from './runtime';
import { Notice } from '../ui';
import { isKnown, ONBOARDING, screens, ScreenView } from './screens';

// The address names another studio than the session's: switch to it when the
// person belongs to it, else show the session's own studio. Without a studio in
// the address, the same screen of the session's studio.
async function goToStudio(api: ApiClient, sessionSlug: string, wanted: string | null) {
  if (wanted === null) {
    window.location.replace(`/s/${sessionSlug}${window.location.pathname}${window.location.search}`);
    return;
  }
  try {
    const memberships = await api.call(frameContracts.memberships, { path: paths.memberships });
    const membership = memberships.find((m) => m.slug === wanted);
    if (membership) {
      await api.call(frameContracts.session, { method: 'POST', path: paths.switchStudio, body: { json: { tenantId: membership.tenantId } } });
      window.location.reload();
      return;
    }
  } catch {
    // Falls through to the session's own studio.
  }
  window.location.replace(`/s/${sessionSlug}/libraries`);
}

// Every address no screen answers.
function Redirector() {
  const location = useLocation();
  const redirect = redirectFor(location.pathname, isKnown);
  useEffect(() => {
    if (redirect?.outside) window.location.replace(redirect.to);
  }, [redirect]);
  if (redirect === null || redirect.outside) return null;
  return <Navigate to={redirect.to} replace />;
}

// A studio whose onboarding is not finished shows it first. A failed read
// (offline, or a service that does not know it) lets the studio through.
function OnboardingGate({ children }: { children: ReactNode }) {
  const hasScreen = isKnown(ONBOARDING);
  const onboarding = useRead(hasScreen ? reads.onboarding() : null);
  const location = useLocation();
  if (hasScreen && onboarding.data?.finished === false && location.pathname !== ONBOARDING) return <Navigate to={ONBOARDING} replace />;
  return <>{children}</>;
}

// The routes: the bare screens, the main layout's screens and the redirects.
export function StudioRoutes() {
  const main = screens.filter((s) => s.layout !== 'bare');
  const bare = screens.filter((s) => s.layout === 'bare');
  return (
    <FrameBoundary>
      <OnboardingGate>
        <Routes>
          {bare.map((entry) => (
            <Route key={entry.path} path={entry.path} element={<ScreenView entry={entry} />} />
          ))}
          <Route element={<MainLayout />}>
            {main.map((entry) => (
              <Route key={entry.path} path={entry.path} element={<ScreenView entry={entry} />} />
            ))}
          </Route>
          <Route path="*" element={<Redirector />} />
        </Routes>
      </OnboardingGate>
    </FrameBoundary>
  );
}

export function Frame({ ready }: { ready: () => void }) {
  const { api } = useKit();
  const t = useT();
  const session = useQuery(sessionOptions(api));
  useLayoutEffect(() => {
    if (session.isPending) return;
    // Ready is said once per page load, whatever the session read gave, as
    // soon as the frame is in the document: the program only waits for it.
    ready();
    if (session.error instanceof ApiError && session.error.status === 401) window.location.replace(WELCOME);
  }, [session.isPending, session.error, ready]);

  const wanted = slugOf(window.location.pathname);
  const elsewhere = session.data !== undefined && wanted !== session.data.slug;
  useEffect(() => {
    if (!elsewhere || !session.data) return;
    void goToStudio(api, session.data.slug, wanted);
  }, [api, elsewhere, session.data, wanted]);

  if (session.isPending || elsewhere) return <p className="qln-restoring">{t('restoring')}</p>;
  if (session.isError)
    return (
      <div className="qln-restoring">
        <Notice tone="error">{t('failed')}</Notice>
      </div>
    );
  return (
    <BrowserRouter basename={routerBase(window.location.pathname)}>
      <StudioRoutes />
    </BrowserRouter>
  );
}

// The whole application on its runtime.
export function Studio({ runtime }: { runtime: Runtime }) {
  return (
    <QueryClientProvider client={runtime.queries}>
      <KitProvider kit={runtime.kit}>
        <Frame ready={runtime.ready} />
      </KitProvider>
    </QueryClientProvider>
  );
}
