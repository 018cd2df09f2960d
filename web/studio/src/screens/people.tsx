// People: the seats of the studio. Invite a collaborator or an assistant,
// withdraw an invitation, change a role, hand over ownership, remove someone.
// It needs the service: offline it is wrapped.
import type { FormEvent } from 'react';
import { contracts, type Seat } from '../contracts';
import { api, paths } from '../paths';
import { reads } from '../reads';
import { ErrorNotice, Field, Loaded, NeedsService, roleName, useRead, useT, useWrite } from './kit';

const roles = ['collaborator', 'assistant'] as const;

export function PeopleScreen() {
  const t = useT();
  return (
    <main className="qln-screen">
      <h1>{t('people')}</h1>
      <NeedsService>
        <People />
      </NeedsService>
    </main>
  );
}

function People() {
  const t = useT();
  const people = useRead(reads.people());
  const session = useRead(reads.session());
  const seat = useWrite(contracts.seat);
  const gone = useWrite(contracts.nothing);
  const touches = [api.people, paths.memberships, paths.session];
  const owner = session.data?.role === 'owner';
  const invite = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    const form = new FormData(event.currentTarget);
    seat.mutate({ method: 'POST', path: api.invitations, body: { email: String(form.get('email') ?? '').trim(), role: String(form.get('role')) }, touches });
    event.currentTarget.reset();
  };
  const row = (s: Seat) => (
    <li key={s.id} data-kind={s.kind}>
      {s.displayName ?? s.email} · {s.email} ·{' '}
      {s.role === 'owner' ? (
        t('roleOwner')
      ) : (
        <select
          aria-label={t('roleOf', { name: s.displayName ?? s.email })}
          value={s.role}
          disabled={s.kind !== 'member'}
          onChange={(e) => seat.mutate({ method: 'PUT', path: `${api.person(s.id)}/role`, body: { expectedRevision: s.revision, role: e.target.value }, touches })}
        >
          {roles.map((r) => (
            <option key={r} value={r}>
              {roleName(t, r)}
            </option>
          ))}
        </select>
      )}{' '}
      {s.kind === 'invitation' ? (
        <button type="button" onClick={() => gone.mutate({ method: 'DELETE', path: api.invitation(s.id), touches })}>
          {t('withdraw')}
        </button>
      ) : (
        s.role !== 'owner' && (
          <>
            {owner && (
              <button
                type="button"
                onClick={() => {
                  if (window.confirm(t('handOverAsk')))
                    seat.mutate({ method: 'POST', path: `${api.person(s.id)}/ownership`, body: {}, touches });
                }}
              >
                {t('handOver')}
              </button>
            )}
            <button type="button" onClick={() => gone.mutate({ method: 'DELETE', path: api.person(s.id), touches })}>
              {t('remove')}
            </button>
          </>
        )
      )}
    </li>
  );
  return (
    <>
      <Loaded read={people}>{(seats) => <ul className="qln-list">{seats.map(row)}</ul>}</Loaded>
      <form onSubmit={invite} className="qln-inline-form">
        <Field label={t('inviteEmail')}>
          <input name="email" type="email" required />
        </Field>
        <Field label={t('role')}>
          <select name="role" defaultValue="collaborator">
            {roles.map((r) => (
              <option key={r} value={r}>
                {roleName(t, r)}
              </option>
            ))}
          </select>
        </Field>
        <button type="submit">{t('invite')}</button>
      </form>
      <ErrorNotice error={seat.error ?? gone.error} />
    </>
  );
}
