// The footer of the main layout: the connection widget with its menu, the
// update widget, the Lightroom dialog and the documents. It polls the state.
import { lazy, Suspense, useEffect, useState } from 'react';
import { useDesktop, useKit, useT } from '../screens/kit_core';
import { Button } from '../ui';
import { connectionLine, connectionMenu, connectionTip } from './connection';
import { local, ok } from './local';
import { MenuButton } from './menu';

// The Lightroom dialog's code, loaded when the first request comes and kept
// from then on (it tells the outcome after the request is done).
const Lightroom = lazy(async () => ({ default: (await import('./lightroom')).Lightroom }));

function LightroomWhenAsked() {
  const { lightroomRequest } = useDesktop();
  const [asked, setAsked] = useState(false);
  if (lightroomRequest !== null && !asked) setAsked(true);
  if (!asked && lightroomRequest === null) return null;
  return (
    <Suspense fallback={null}>
      <Lightroom />
    </Suspense>
  );
}

export const POLL_MS = 3000;

function Connection() {
  const state = useDesktop();
  const { local: call, readState, synchronise } = useKit();
  const t = useT();
  const act = async (action: 'sync' | 'pause' | 'resume') => {
    if (action === 'sync') await synchronise();
    else {
      await call(local.pause, { json: { paused: action === 'pause' } });
      await readState();
    }
  };
  return (
    <MenuButton
      className="qln-connection"
      label={
        <>
          <span className="qln-dot" data-online={state.online} aria-hidden="true" />
          {connectionLine(state, t)}
        </>
      }
      title={connectionTip(state, t)}
      menuLabel={t('connection')}
      items={connectionMenu(state, t).map((item) => ({ key: item.action, label: item.label, disabled: item.disabled, run: () => void act(item.action) }))}
    />
  );
}

function Update() {
  const state = useDesktop();
  const { local: call } = useKit();
  const t = useT();
  const [phase, setPhase] = useState<'ready' | 'restarting' | 'failed'>('ready');
  if (state.updateReady === null) return null;
  const install = async () => {
    setPhase('restarting');
    setPhase(ok(await call(local.updateInstall, { method: 'POST' })) ? 'restarting' : 'failed');
  };
  const tip = state.uploadsWaiting > 0 && !state.uploadsPaused ? t('updateTipUploads') : t('updateTip');
  if (phase !== 'ready') return <span className="qln-update qln-update--said">{phase === 'restarting' ? t('restarting') : t('updateFailed')}</span>;
  return (
    <MenuButton
      className="qln-update"
      label={t('updateReady', { version: state.updateReady })}
      title={tip}
      menuLabel={t('updateReady', { version: state.updateReady })}
      items={[{ key: 'install', label: t('restartAndUpdate'), run: () => void install() }]}
    />
  );
}

export function Footer() {
  const { local: call, locale, readState } = useKit();
  const t = useT();
  useEffect(() => {
    void readState();
    const poll = window.setInterval(() => void readState(), POLL_MS);
    return () => window.clearInterval(poll);
  }, [readState]);
  const openDocument = (document: 'terms' | 'privacy') => void call(local.document, { json: { document, locale } });
  return (
    <footer className="qln-footer">
      <Connection />
      <Update />
      <LightroomWhenAsked />
      <span className="qln-footer__links">
        <Button variant="quiet" small onClick={() => openDocument('terms')}>
          {t('terms')}
        </Button>
        <Button variant="quiet" small onClick={() => openDocument('privacy')}>
          {t('privacy')}
        </Button>
      </span>
    </footer>
  );
}
