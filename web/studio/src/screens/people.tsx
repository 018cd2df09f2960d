// People: the seats of the studio. Invite a collaborator or an assistant,
// withdraw an invitation, change a role, hand over ownership, remove someone.
// It needs the service: offline it is wrapped.
import type { FormEvent } from 'react';
import { contracts, type Seat } from '../contracts';
import { api, paths } from '../paths';
import { ErrorNotice, Loaded, NeedsService, useRead, useSay, useWrite } from './kit';

const roles = ['collaborator', 'assistant'] as const;

export function PeopleScreen() {
  const say = useSay();
  return (
    <main className="qln-screen">
      <h1>{say({ en: 'People', pl: 'Zespół' })}</h1>
      <NeedsService>
        <People />
      </NeedsService>
    </main>
  );
}

function People() {
  const say = useSay();
  const people = useRead(contracts.people, api.people);
  const session = useRead(contracts.session, paths.session);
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
        say({ en: 'Owner', pl: 'Właściciel' })
      ) : (
        <select
          value={s.role}
          disabled={s.kind !== 'member'}
          onChange={(e) => seat.mutate({ method: 'PUT', path: `${api.person(s.id)}/role`, body: { expectedRevision: s.revision, role: e.target.value }, touches })}
        >
          {roles.map((r) => (
            <option key={r} value={r}>
              {r}
            </option>
          ))}
        </select>
      )}{' '}
      {s.kind === 'invitation' ? (
        <button type="button" onClick={() => gone.mutate({ method: 'DELETE', path: api.invitation(s.id), touches })}>
          {say({ en: 'Withdraw', pl: 'Wycofaj' })}
        </button>
      ) : (
        s.role !== 'owner' && (
          <>
            {owner && (
              <button
                type="button"
                onClick={() => {
                  if (window.confirm(say({ en: 'Hand the studio over?', pl: 'Przekazać studio?' })))
                    seat.mutate({ method: 'POST', path: `${api.person(s.id)}/ownership`, body: {}, touches });
                }}
              >
                {say({ en: 'Hand over ownership', pl: 'Przekaż własność' })}
              </button>
            )}
            <button type="button" onClick={() => gone.mutate({ method: 'DELETE', path: api.person(s.id), touches })}>
              {say({ en: 'Remove', pl: 'Usuń' })}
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
        <input name="email" type="email" required placeholder={say({ en: 'E-mail', pl: 'E-mail' })} />
        <select name="role" defaultValue="collaborator">
          {roles.map((r) => (
            <option key={r} value={r}>
              {r}
            </option>
          ))}
        </select>
        <button type="submit">{say({ en: 'Invite', pl: 'Zaproś' })}</button>
      </form>
      <ErrorNotice error={seat.error ?? gone.error} />
    </>
  );
}
