// The start of the page: the session, the ready signal, the studio of the
// address, the onboarding gate, the router with its redirects and the layouts.
import { useQuery } from '@tanstack/react-query';
import { useEffect } from 'react';
import { BrowserRouter, Navigate, Route, Routes, useLocation } from 'react-router-dom';
import { ApiError } from '../client';
import { contracts } from '../contracts';
import { paths } from '../paths';
import { routerBase, slugOf } from '../start';
import { MainLayout } from './layout';
import { callLocal, local } from './local';
import { redirectFor, WELCOME } from './redirects';
import { api, words } from './runtime';
import { isKnown, ONBOARDING, screens } from './screens';

// Ready is said once per page load, whatever the session read gave.
let readySent = false;
export function sayReady() {
  if (readySent) return;
  readySent = true;
  void callLocal(local.ready, { method: 'POST' });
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
function OnboardingGate({ children }: { children: React.ReactNode }) {
  const hasScreen = isKnown(ONBOARDING);
  const onboarding = useQuery({
    queryKey: [paths.onboarding],
    queryFn: () => api.call(contracts.onboarding, { path: paths.onboarding }),
    enabled: hasScreen,
  });
  const location = useLocation();
  if (hasScreen && onboarding.data?.finished === false && location.pathname !== ONBOARDING) return <Navigate to={ONBOARDING} replace />;
  return <>{children}</>;
}

export function Frame() {
  const session = useQuery({ queryKey: [paths.session], queryFn: () => api.call(contracts.session, { path: paths.session }) });
  useEffect(() => {
    if (session.isPending) return;
    sayReady();
    if (session.error instanceof ApiError && session.error.status === 401) window.location.replace(WELCOME);
  }, [session.isPending, session.error]);

  const wanted = slugOf(window.location.pathname);
  const elsewhere = session.data !== undefined && wanted !== session.data.slug;
  useEffect(() => {
    if (!elsewhere || !session.data) return;
    void goToStudio(session.data.slug, wanted);
  }, [elsewhere, session.data, wanted]);

  if (session.isPending || elsewhere) return <p className="qln-restoring">{words.t('restoring')}</p>;
  if (session.isError) return <p role="alert">{words.t('failed')}</p>;
  const main = screens.filter((s) => s.layout !== 'bare');
  const bare = screens.filter((s) => s.layout === 'bare');
  return (
    <BrowserRouter basename={routerBase(window.location.pathname)}>
      <OnboardingGate>
        <Routes>
          {bare.map(({ path, component: Screen }) => (
            <Route key={path} path={path} element={<Screen />} />
          ))}
          <Route element={<MainLayout />}>
            {main.map(({ path, component: Screen }) => (
              <Route key={path} path={path} element={<Screen />} />
            ))}
          </Route>
          <Route path="*" element={<Redirector />} />
        </Routes>
      </OnboardingGate>
    </BrowserRouter>
  );
}
