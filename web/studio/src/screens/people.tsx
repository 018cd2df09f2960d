// People: the seats of the studio. Invite a collaborator or an assistant,
// withdraw an invitation, change a role, hand over ownership, remove someone.
// It needs the service: offline it is wrapped.
import type { FormEvent } from 'react';
import { contracts, type Seat } from '../contracts';
import { api, paths } from '../paths';
import { reads } from '../reads';
import { Badge, Button, Card, ListRow, PageHeader } from '../ui';
import { Select, TextField } from '../controls';
import { Confirm } from './common';
import { ErrorNotice, Loaded, NeedsService, roleName, useRead, useT, useWrite } from './kit';

const roles = ['collaborator', 'assistant'] as const;

export function PeopleScreen() {
  const t = useT();
  return (
    <main className="qln-page">
      <PageHeader title={t('people')} subtitle={t('peopleLead')} />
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
    <ListRow
      key={s.id}
      data-kind={s.kind}
      title={s.displayName ?? s.email}
      meta={s.email}
      badges={s.kind === 'invitation' ? <Badge tone="info">{t('invited')}</Badge> : s.role === 'owner' ? <Badge tone="success">{t('roleOwner')}</Badge> : undefined}
      actions={
        <>
          {s.role !== 'owner' && (
            <span className="qln-compact">
              <Select
                hideLabel
                label={t('roleOf', { name: s.displayName ?? s.email })}
                value={s.role}
                disabled={s.kind !== 'member'}
                onChange={(e) => seat.mutate({ method: 'PUT', path: `${api.person(s.id)}/role`, body: { expectedRevision: s.revision, role: e.target.value }, touches })}
              >
                {roles.map((r) => (
                  <option key={r} value={r}>
                    {roleName(t, r)}
                  </option>
                ))}
              </Select>
            </span>
          )}
          {s.kind === 'invitation' ? (
            <Button small variant="quiet" onClick={() => gone.mutate({ method: 'DELETE', path: api.invitation(s.id), touches })}>
              {t('withdraw')}
            </Button>
          ) : (
            s.role !== 'owner' && (
              <>
                {owner && (
                  <Confirm
                    variant="secondary"
                    label={t('handOver')}
                    question={t('handOverAsk')}
                    run={() => seat.mutate({ method: 'POST', path: `${api.person(s.id)}/ownership`, body: {}, touches })}
                  />
                )}
                <Button small variant="danger" onClick={() => gone.mutate({ method: 'DELETE', path: api.person(s.id), touches })}>
                  {t('remove')}
                </Button>
              </>
            )
          )}
        </>
      }
    />
  );
  return (
    <div className="qln-stack qln-narrow">
      <Loaded read={people}>
        {(seats) => (
          <Card>
            <ul className="qln-list">{seats.map(row)}</ul>
          </Card>
        )}
      </Loaded>
      <Card title={t('invite')}>
        <form onSubmit={invite} className="qln-form">
          <div className="qln-form__fields">
            <TextField label={t('inviteEmail')} name="email" type="email" required />
            <Select label={t('role')} name="role" defaultValue="collaborator">
              {roles.map((r) => (
                <option key={r} value={r}>
                  {roleName(t, r)}
                </option>
              ))}
            </Select>
          </div>
          <div className="qln-form__actions">
            <Button variant="primary" type="submit">
              {t('invite')}
            </Button>
          </div>
        </form>
        <ErrorNotice error={seat.error ?? gone.error} />
      </Card>
    </div>
  );
}
