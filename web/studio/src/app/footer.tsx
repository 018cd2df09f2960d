// The footer of the main layout: the connection widget with its menu, the
// update widget, the Lightroom dialog and the documents. It polls the state.
import { useQuery } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { contracts } from '../contracts';
import type { LightroomRequest } from '../desktop';
import { paths, STUDIO } from '../paths';
import { connectionLine, connectionMenu, connectionTip } from './connection';
import { callLocal, local, ok } from './local';
import { useDesktop } from './marks';
import { api, queries, readState, synchronise, words } from './runtime';

export const POLL_MS = 3000;

function Connection() {
  const state = useDesktop();
  const [open, setOpen] = useState(false);
  const act = async (action: 'sync' | 'pause' | 'resume') => {
    setOpen(false);
    if (action === 'sync') await synchronise();
    else {
      await callLocal(local.pause, { json: { paused: action === 'pause' } });
      await readState();
    }
  };
  return (
    <div className="qln-connection">
      <button type="button" className="qln-link" title={connectionTip(state, words)} onClick={() => setOpen(!open)} data-online={state.online}>
        {connectionLine(state, words)}
      </button>
      {open && (
        <div className="qln-menu" role="menu">
          {connectionMenu(state, words).map((item) => (
            <button key={item.action} type="button" role="menuitem" disabled={item.disabled} onClick={() => void act(item.action)}>
              {item.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function Update() {
  const state = useDesktop();
  const [phase, setPhase] = useState<'ready' | 'restarting' | 'failed'>('ready');
  const [open, setOpen] = useState(false);
  if (state.updateReady === null) return null;
  const install = async () => {
    setOpen(false);
    setPhase('restarting');
    setPhase(ok(await callLocal(local.updateInstall, { method: 'POST' })) ? 'restarting' : 'failed');
  };
  const tip = state.uploadsWaiting > 0 && !state.uploadsPaused ? words.t('updateTipUploads') : words.t('updateTip');
  if (phase !== 'ready') return <span className="qln-update">{phase === 'restarting' ? words.t('restarting') : words.t('updateFailed')}</span>;
  return (
    <div className="qln-update">
      <button type="button" className="qln-link" title={tip} onClick={() => setOpen(!open)}>
        {words.t('updateReady', { version: state.updateReady })}
      </button>
      {open && (
        <div className="qln-menu" role="menu">
          <button type="button" role="menuitem" onClick={() => void install()}>
            {words.t('restartAndUpdate')}
          </button>
        </div>
      )}
    </div>
  );
}

// The code Lightroom shows beside its button: "ABC-DEF".
export const lightroomCode = (challenge: string) => {
  const head = challenge.slice(0, 6).toUpperCase();
  return `${head.slice(0, 3)}-${head.slice(3)}`;
};

export const lightroomLabel = (deviceName: string) =>
  (deviceName.trim() === '' ? 'Lightroom Classic' : `Lightroom Classic · ${deviceName}`).slice(0, 120).trim();

function Lightroom() {
  const state = useDesktop();
  const seen = useRef<string | null>(null);
  const [request, setRequest] = useState<LightroomRequest | null>(null);
  const [outcome, setOutcome] = useState<'asking' | 'connected' | 'refused'>('asking');
  const memberships = useQuery({
    queryKey: [paths.memberships],
    queryFn: () => api.call(contracts.memberships, { path: paths.memberships }),
    enabled: request !== null,
  });
  const session = useQuery({ queryKey: [paths.session], queryFn: () => api.call(contracts.session, { path: paths.session }), enabled: false });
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
    await callLocal(local.lightroomDone, { json: { challenge: request.challenge } });
    await readState();
  };
  const close = async () => {
    setRequest(null);
    await done();
    void queries.invalidateQueries({ queryKey: [`${STUDIO}/plugin-credentials`] });
  };
  const connect = async () => {
    const answer = await callLocal(local.lightroomApprove, {
      json: { operationKey: crypto.randomUUID(), challenge: request.challenge, tenantId: tenant || session.data?.tenantId, label: lightroomLabel(request.deviceName) },
    });
    if (answer?.status === 201) {
      setOutcome('connected');
      await done();
    } else setOutcome('refused');
  };
  const studios = memberships.data ?? [];
  return (
    <div role="dialog" aria-label={words.t('lightroomTitle')} className="qln-dialog">
      <h2>{words.t('lightroomTitle')}</h2>
      {outcome === 'connected' ? (
        <p>{words.t('lightroomConnected')}</p>
      ) : (
        <>
          <p>{words.t('lightroomCode', { code: lightroomCode(request.challenge) })}</p>
          {studios.length > 1 && (
            <label>
              {words.t('lightroomStudio')}{' '}
              <select value={tenant || session.data?.tenantId} onChange={(e) => setTenant(e.target.value)}>
                {studios.map((s) => (
                  <option key={s.tenantId} value={s.tenantId}>
                    {s.studioName}
                  </option>
                ))}
              </select>
            </label>
          )}
          {outcome === 'refused' && <p role="alert">{words.t('lightroomRefused')}</p>}
          <button type="button" disabled={!state.online} onClick={() => void connect()}>
            {words.t('lightroomConnect')}
          </button>
          <button type="button" onClick={() => void close()}>
            {words.t('lightroomNotNow')}
          </button>
        </>
      )}
      {outcome === 'connected' && (
        <button type="button" onClick={() => void close()}>
          {words.t('close')}
        </button>
      )}
    </div>
  );
}

const openDocument = (document: 'terms' | 'privacy') => void callLocal(local.document, { json: { document, locale: words.locale } });

export function Footer() {
  useEffect(() => {
    void readState();
    const poll = window.setInterval(() => void readState(), POLL_MS);
    return () => window.clearInterval(poll);
  }, []);
  return (
    <footer className="qln-footer">
      <Connection />
      <Update />
      <Lightroom />
      <span className="qln-footer-links">
        <button type="button" className="qln-link" onClick={() => openDocument('terms')}>
          {words.t('terms')}
        </button>
        <button type="button" className="qln-link" onClick={() => openDocument('privacy')}>
          {words.t('privacy')}
        </button>
      </span>
    </footer>
  );
}
