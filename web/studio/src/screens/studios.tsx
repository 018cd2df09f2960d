// "/studios": every studio of the person; switching opens the chosen one, and
// a new studio is opened as soon as it is made (its onboarding comes first).
import { useState } from 'react';
import { ApiError } from '../client';
import { contracts } from '../contracts';
import { api as families, paths } from '../paths';
import { reads } from '../reads';
import { TextForm } from './common';
import { ErrorNotice, Loaded, roleName, useKit, useRead, useT, useWrite } from './kit';


export function Studios() {
  const t = useT();
  const { api } = useKit();
  const memberships = useRead(reads.memberships());
  const session = useRead(reads.session());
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
      <Loaded read={memberships}>
        {(list) => (
          <ul className="qln-list">
            {list.map((m) => (
              <li key={m.tenantId}>
                <strong>{m.studioName}</strong> <span>{roleName(t, m.role)}</span>{' '}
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
        )}
      </Loaded>
      <TextForm
        name="studio-name"
        field={t('newStudioName')}
        action={t('newStudio')}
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
        <ErrorNotice error={create.error ?? refused} />
      )}
    </main>
  );
}
