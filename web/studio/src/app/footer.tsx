// The footer of the main layout: the connection widget with its menu, the
// update widget, the Lightroom dialog and the documents. It polls the state.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import type { LightroomRequest } from '../desktop';
import { readOptions, reads } from '../reads';
import { Field, freshKey, useDesktop, useKit, useT } from '../screens/kit';
import { connectionLine, connectionMenu, connectionTip } from './connection';
import { Dialog } from './dialog';
import { local, ok } from './local';
import { MenuButton } from './menu';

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
      label={<span data-online={state.online}>{connectionLine(state, t)}</span>}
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
  if (phase !== 'ready') return <span className="qln-update">{phase === 'restarting' ? t('restarting') : t('updateFailed')}</span>;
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

// The code Lightroom shows beside its button: "ABC-DEF".
export const lightroomCode = (challenge: string) => {
  const head = challenge.slice(0, 6).toUpperCase();
  return `${head.slice(0, 3)}-${head.slice(3)}`;
};

export const lightroomLabel = (deviceName: string) =>
  (deviceName.trim() === '' ? 'Lightroom Classic' : `Lightroom Classic · ${deviceName}`).slice(0, 120).trim();

export function Lightroom() {
  const state = useDesktop();
  const { api, local: call, readState, newKey } = useKit();
  const queries = useQueryClient();
  const t = useT();
  const seen = useRef<string | null>(null);
  const [request, setRequest] = useState<LightroomRequest | null>(null);
  const [outcome, setOutcome] = useState<'asking' | 'connected' | 'refused'>('asking');
  const memberships = useQuery(readOptions(api, request !== null ? reads.memberships() : null));
  // The session the frame read; this never reads it itself.
  const session = useQuery({ ...readOptions(api, reads.session()), enabled: false });
  const [tenant, setTenant] = useState<string>('');
  useEffect(() => {
    const next = state.lightroomRequest;
    if (next !== null && next.challenge !== seen.current) {
      seen.current = next.challenge;
      setRequest(next);
      setOutcome('asking');
      setTenant(session.data?.tenantId ?? '');
    }
  }, [state.lightroomRequest, session.data]);
  if (request === null) return null;
  const done = async () => {
    await call(local.lightroomDone, { json: { challenge: request.challenge } });
    await readState();
  };
  const close = async () => {
    setRequest(null);
    await done();
    void queries.invalidateQueries({ queryKey: [reads.pluginCredentials().path] });
  };
  const connect = async () => {
    const answer = await call(local.lightroomApprove, {
      json: { operationKey: newKey?.() ?? freshKey(), challenge: request.challenge, tenantId: tenant || session.data?.tenantId, label: lightroomLabel(request.deviceName) },
    });
    if (answer?.status === 201) {
      setOutcome('connected');
      await done();
    } else setOutcome('refused');
  };
  const studios = memberships.data ?? [];
  return (
    <Dialog open label={t('lightroomTitle')} className="qln-dialog" onClose={() => void close()}>
      <h2>{t('lightroomTitle')}</h2>
      {outcome === 'connected' ? (
        <>
          <p>{t('lightroomConnected')}</p>
          <button type="button" onClick={() => void close()}>
            {t('close')}
          </button>
        </>
      ) : (
        <>
          <p>{t('lightroomCode', { code: lightroomCode(request.challenge) })}</p>
          {studios.length > 1 && (
            <Field label={t('lightroomStudio')}>
              <select value={tenant || session.data?.tenantId} onChange={(e) => setTenant(e.target.value)}>
                {studios.map((s) => (
                  <option key={s.tenantId} value={s.tenantId}>
                    {s.studioName}
                  </option>
                ))}
              </select>
            </Field>
          )}
          {outcome === 'refused' && <p role="alert">{t('lightroomRefused')}</p>}
          <button type="button" disabled={!state.online} onClick={() => void connect()}>
            {t('lightroomConnect')}
          </button>
          <button type="button" onClick={() => void close()}>
            {t('lightroomNotNow')}
          </button>
        </>
      )}
    </Dialog>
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
      <Lightroom />
      <span className="qln-footer-links">
        <button type="button" className="qln-link" onClick={() => openDocument('terms')}>
          {t('terms')}
        </button>
        <button type="button" className="qln-link" onClick={() => openDocument('privacy')}>
          {t('privacy')}
        </button>
      </span>
    </footer>
  );
}
