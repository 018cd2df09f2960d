// "/studios": every studio of the person; switching opens the chosen one, and
// a new studio is opened as soon as it is made (its onboarding comes first).
import { useState } from 'react';
import { extend } from '../app/i18n';
import { api } from '../app/runtime';
import { ApiError } from '../client';
import { contracts } from '../contracts';
import { api as families, paths } from '../paths';
import { ReadState, t, TextForm, useRead, useWrite, WriteError } from './common';

extend({
  en: {
    studiosLead: 'Every studio you belong to.',
    current: 'Current',
    switchTo: 'Open',
    roleOwner: 'Owner',
    roleCollaborator: 'Collaborator',
    roleAssistant: 'Assistant',
    newStudio: 'Open a new studio',
    notYetHere: '“{name}” is made. This computer opens it once it has learnt of it from the service: try “Open” again later.',
  },
  pl: {
    studiosLead: 'Wszystkie studia, do których należysz.',
    current: 'Bieżące',
    switchTo: 'Otwórz',
    roleOwner: 'Właściciel',
    roleCollaborator: 'Współpracownik',
    roleAssistant: 'Asystent',
    newStudio: 'Otwórz nowe studio',
    notYetHere: '„{name}” utworzono. Ten komputer otworzy je, gdy dowie się o nim od usługi: spróbuj „Otwórz” później.',
  },
});

const roles: Record<string, string> = { owner: 'roleOwner', collaborator: 'roleCollaborator', assistant: 'roleAssistant' };

export function Studios() {
  const memberships = useRead(contracts.memberships, paths.memberships);
  const session = useRead(contracts.session, paths.session);
  const create = useWrite(contracts.studio);
  const [refused, setRefused] = useState<unknown>(null);
  const [made, setMade] = useState<string | null>(null);
  const open = async (tenantId: string, slug: string) => {
    setRefused(null);
    try {
      await api.call(contracts.session, { method: 'POST', path: paths.switchStudio, body: { json: { tenantId } } });
      window.location.assign(`/s/${slug}/`);
    } catch (error) {
      // The list stays, with what went wrong.
      setRefused(error);
    }
  };
  return (
    <main>
      <h1>{t('studios')}</h1>
      <p className="qln-lead">{t('studiosLead')}</p>
      <ReadState read={memberships} />
      <ul className="qln-list">
        {(memberships.data ?? []).map((m) => (
          <li key={m.tenantId}>
            <strong>{m.studioName}</strong> <span>{t(roles[m.role] ?? m.role)}</span>{' '}
            {m.tenantId === session.data?.tenantId ? (
              <span className="qln-badge">{t('current')}</span>
            ) : (
              <button type="button" onClick={() => void open(m.tenantId, m.slug)}>
                {t('switchTo')}
              </button>
            )}
          </li>
        ))}
      </ul>
      <TextForm
        name="studio-name"
        label={t('newStudio')}
        submit={(studioName) =>
          create.mutate(
            { method: 'POST', path: families.studios, body: { studioName }, touches: [paths.memberships] },
            {
              onSuccess: (studio) => {
                setMade(studio.studioName);
                void open(studio.tenantId, studio.slug);
              },
            },
          )
        }
      />
      {made && refused instanceof ApiError && refused.code === 'FORBIDDEN' ? (
        <p role="status">{t('notYetHere', { name: made })}</p>
      ) : (
        <WriteError error={create.error ?? refused} />
      )}
    </main>
  );
}
