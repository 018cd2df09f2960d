// The Lightroom dialog: when the state shows a connect request of the
// plug-in with a new challenge, it asks to connect Lightroom Classic to a
// studio, with the code Lightroom shows beside its button.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import type { LightroomRequest } from '../desktop';
import { readOptions, reads } from '../reads';
import { freshKey } from '../screens/kit';
import { useDesktop, useKit, useT } from '../screens/kit_core';
import { Button, Notice } from '../ui';
import { Select } from '../controls';
import { Dialog } from './dialog';
import { local } from './local';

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
      <h2 className="qln-dialog__title">{t('lightroomTitle')}</h2>
      {outcome === 'connected' ? (
        <div className="qln-dialog__body">
          <p>{t('lightroomConnected')}</p>
          <div className="qln-dialog__actions">
            <Button variant="primary" onClick={() => void close()}>
              {t('close')}
            </Button>
          </div>
        </div>
      ) : (
        <div className="qln-dialog__body">
          <p>{t('lightroomCode', { code: lightroomCode(request.challenge) })}</p>
          {studios.length > 1 && (
            <Select label={t('lightroomStudio')} value={tenant || session.data?.tenantId} onChange={(e) => setTenant(e.target.value)}>
              {studios.map((s) => (
                <option key={s.tenantId} value={s.tenantId}>
                  {s.studioName}
                </option>
              ))}
            </Select>
          )}
          {outcome === 'refused' && <Notice tone="error">{t('lightroomRefused')}</Notice>}
          <div className="qln-dialog__actions">
            <Button variant="quiet" onClick={() => void close()}>
              {t('lightroomNotNow')}
            </Button>
            <Button variant="primary" disabled={!state.online} onClick={() => void connect()}>
              {t('lightroomConnect')}
            </Button>
          </div>
        </div>
      )}
    </Dialog>
  );
}

