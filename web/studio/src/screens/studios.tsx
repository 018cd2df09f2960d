// "/studios": every studio of the person; switching opens the chosen one.
import { extend } from '../app/i18n';
import { api } from '../app/runtime';
import { contracts } from '../contracts';
import { paths } from '../paths';
import { ReadState, t, useRead } from './common';

extend({
  en: { studiosLead: 'Every studio you belong to.', current: 'Current', switchTo: 'Open', roleOwner: 'Owner', roleCollaborator: 'Collaborator', roleAssistant: 'Assistant' },
  pl: { studiosLead: 'Wszystkie studia, do których należysz.', current: 'Bieżące', switchTo: 'Otwórz', roleOwner: 'Właściciel', roleCollaborator: 'Współpracownik', roleAssistant: 'Asystent' },
});

const roles: Record<string, string> = { owner: 'roleOwner', collaborator: 'roleCollaborator', assistant: 'roleAssistant' };

export function Studios() {
  const memberships = useRead(contracts.memberships, paths.memberships);
  const session = useRead(contracts.session, paths.session);
  const open = async (tenantId: string, slug: string) => {
    try {
      await api.call(contracts.session, { method: 'POST', path: paths.switchStudio, body: { json: { tenantId } } });
      window.location.assign(`/s/${slug}/`);
    } catch {
      // The error shows as a notice where it has one; the list stays.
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
    </main>
  );
}
