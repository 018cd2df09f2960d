// Recipients: the people who receive libraries. The list (active, or all with
// the archived ones), a new recipient, and one recipient's page: edit, archive
// or bring back, delete, avatar, activity and the notifications sent to them.
import { useState, type FormEvent } from 'react';
import { Link, useParams } from 'react-router-dom';
import { contracts, type Recipient } from '../contracts';
import { api, paths } from '../paths';
import { reads } from '../reads';
import type { PlainKey } from '../texts';
import { Badge, Button, Card, Empty, ListRow, PageHeader, Stat } from '../ui';
import { Checkbox, FileField, TextField } from '../controls';
import { Confirm, Trail } from './common';
import { dateOf, ErrorNotice, Loaded, More, useGate, useKit, usePaged, useRead, useT, useWrite } from './kit';
import { RequestStatus } from './status';

const editable = ['displayName', 'email', 'organization', 'note', 'phone', 'whatsapp'] as const;
const editableLabels: Record<(typeof editable)[number], PlainKey> = {
  displayName: 'fieldDisplayName',
  email: 'fieldEmail',
  organization: 'fieldOrganization',
  note: 'fieldNote',
  phone: 'fieldPhone',
  whatsapp: 'fieldWhatsapp',
};

// The members of a recipient form that differ from what the person saw (blank: null).
export function recipientChanges(form: Record<string, string>, seen: Partial<Recipient> = {}): Record<string, string | null> {
  const out: Record<string, string | null> = {};
  for (const name of editable) {
    if (!(name in form)) continue;
    const value = form[name].trim() === '' ? null : form[name].trim();
    if (value !== (seen[name] ?? null)) out[name] = value;
  }
  return out;
}

const formOf = (event: FormEvent<HTMLFormElement>) =>
  Object.fromEntries(Array.from(new FormData(event.currentTarget).entries()).map(([k, v]) => [k, String(v)]));

export function RecipientsScreen() {
  const { recipientId } = useParams();
  return recipientId ? <RecipientPage id={recipientId} /> : <RecipientList />;
}

function RecipientList() {
  const t = useT();
  const [all, setAll] = useState(false);
  const list = usePaged(reads.recipients(all ? 'all' : 'active'));
  const create = useWrite(contracts.recipient);
  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    const changes = recipientChanges(formOf(event));
    if (!changes.displayName) return;
    create.mutate({ method: 'POST', path: paths.recipients, body: changes, touches: [paths.recipients] });
    event.currentTarget.reset();
  };
  return (
    <main className="qln-page">
      <PageHeader title={t('recipients')} subtitle={t('recipientsLead')} />
      <div className="qln-toolbar">
        <form onSubmit={submit} className="qln-inline-form">
          <TextField label={t('recipientName')} name="displayName" required />
          <TextField label={t('email')} name="email" type="email" />
          <Button type="submit" disabled={create.isPending}>
            {t('newRecipient')}
          </Button>
        </form>
        <Checkbox label={t('showArchivedRecipients')} checked={all} onChange={(e) => setAll(e.target.checked)} />
      </div>
      <ErrorNotice error={create.error} />
      <Loaded read={list.first}>
        {() =>
          list.items.length === 0 ? (
            <Empty title={t('noRecipients')} />
          ) : (
            <Card>
              <ul className="qln-list">
                {list.items.map((r) => (
                  <ListRow
                    key={r.id}
                    data-status={r.status}
                    title={<Link to={`/recipients/${r.id}`}>{r.displayName}</Link>}
                    meta={r.email ?? undefined}
                    badges={r.status === 'archived' ? <Badge>{t('archived')}</Badge> : undefined}
                  />
                ))}
              </ul>
              <More paged={list} />
            </Card>
          )
        }
      </Loaded>
    </main>
  );
}

function RecipientPage({ id }: { id: string }) {
  const t = useT();
  const { locale } = useKit();
  const path = paths.recipient(id);
  const detail = useRead(reads.recipient(id));
  const activity = usePaged(reads.recipientActivity(id));
  const notifications = usePaged(reads.recipientNotifications(id));
  const edit = useWrite(contracts.recipient);
  const remove = useWrite(contracts.nothing);
  const avatar = useWrite(contracts.recipient);
  const retry = useWrite(contracts.notification);
  const allowed = useGate(path);
  const touches = [paths.recipients, path];

  return (
    <main className="qln-page">
      <Loaded read={detail}>
        {({ recipient, accesses, activity: numbers }) => (
          <>
            <PageHeader
              trail={
                <Trail steps={[['/recipients', t('recipients')]]} />
              }
              title={recipient.displayName}
              mark={recipient.status === 'archived' ? <Badge>{t('archived')}</Badge> : undefined}
              subtitle={recipient.email ?? undefined}
              actions={
                <>
                  <Button
                    onClick={() =>
                      edit.mutate({
                        method: 'PATCH',
                        path,
                        body: { expectedRevision: recipient.revision, status: recipient.status === 'archived' ? 'active' : 'archived' },
                        touches,
                      })
                    }
                  >
                    {recipient.status === 'archived' ? t('bringBack') : t('archive')}
                  </Button>
                  <Confirm
                    label={t('delete')}
                    question={t('deleteForGood')}
                    disabled={accesses.length > 0}
                    title={accesses.length > 0 ? t('stillHasLinks') : undefined}
                    run={() => remove.mutate({ method: 'DELETE', path, touches })}
                  />
                </>
              }
            />
            <ErrorNotice error={edit.error ?? remove.error} />
            <div className="qln-columns">
              <Card title={t('recipientDetails')}>
                <form
                  className="qln-form"
                  onSubmit={(event) => {
                    event.preventDefault();
                    const changes = recipientChanges(formOf(event), recipient);
                    if (Object.keys(changes).length === 0) return;
                    edit.mutate({ method: 'PATCH', path, body: { expectedRevision: recipient.revision, ...changes }, touches });
                  }}
                >
                  <div className="qln-form__fields">
                    {editable.map((name) => (
                      <TextField key={name} label={t(editableLabels[name])} name={name} defaultValue={recipient[name] ?? ''} />
                    ))}
                  </div>
                  <div className="qln-form__actions">
                    <Button variant="primary" type="submit" disabled={edit.isPending}>
                      {t('save')}
                    </Button>
                  </div>
                </form>
              </Card>
              <div className="qln-stack">
                <Card title={t('activity')}>
                  <dl className="qln-stats qln-stats--small">
                    <Stat label={t('photoDownloads')} value={numbers.photoDownloads} />
                    <Stat label={t('galleryDownloads')} value={numbers.galleryDownloads} />
                    <Stat label={t('lastSeen')} value={dateOf(numbers.lastSeenAt, locale)} />
                  </dl>
                  <Loaded read={activity.first}>
                    {() => (
                      <>
                        <p className="qln-card__lead">{t('eventCount', { count: activity.items.length })}</p>
                        <More paged={activity} />
                      </>
                    )}
                  </Loaded>
                </Card>
                <Card title={t('avatar')}>
                  <div className="qln-form__fields">
                    <FileField
                      label={t('avatarFile')}
                      accept="image/jpeg,image/png,image/webp"
                      {...allowed('PUT', api.recipientAvatar(id))}
                      onChange={async (event) => {
                        const file = event.target.files?.[0];
                        if (!file) return;
                        avatar.mutate({
                          method: 'PUT',
                          path: api.recipientAvatar(id),
                          bytes: { data: await file.arrayBuffer(), contentType: file.type },
                          touches,
                        });
                      }}
                    />
                  </div>
                  {recipient.hasAvatar && (
                    <div className="qln-form__actions">
                      <Button
                        variant="quiet"
                        {...allowed('DELETE', api.recipientAvatar(id))}
                        onClick={() => avatar.mutate({ method: 'DELETE', path: api.recipientAvatar(id), touches })}
                      >
                        {t('removeAvatar')}
                      </Button>
                    </div>
                  )}
                  <ErrorNotice error={avatar.error} />
                </Card>
              </div>
            </div>
          </>
        )}
      </Loaded>
      <Card title={t('notifications')}>
        <Loaded read={notifications.first}>
          {() =>
            notifications.items.length === 0 ? (
              <Empty title={t('nothingYet')} />
            ) : (
              <ul className="qln-list">
                {notifications.items.map((n) => (
                  <ListRow
                    key={n.id}
                    data-status={n.status}
                    title={`${n.kind} · ${n.channel}`}
                    meta={dateOf(n.createdAt, locale)}
                    badges={<RequestStatus word={n.status} />}
                    actions={
                      n.status === 'failed' && (
                        <Button small onClick={() => retry.mutate({ method: 'POST', path: api.retryNotification(n.id), touches: [api.recipientNotifications(id)] })}>
                          {t('sendAgain')}
                        </Button>
                      )
                    }
                  />
                ))}
              </ul>
            )
          }
        </Loaded>
        <More paged={notifications} />
        <ErrorNotice error={retry.error} />
      </Card>
    </main>
  );
}
