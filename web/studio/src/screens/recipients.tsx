// Recipients: the people who receive libraries. The list (active, or all with
// the archived ones), a new recipient, and one recipient's page: edit, archive
// or bring back, delete, avatar, activity and the notifications sent to them.
import { useState, type FormEvent } from 'react';
import { Link, useParams } from 'react-router-dom';
import { contracts, type Recipient } from '../contracts';
import { api, paths } from '../paths';
import { reads } from '../reads';
import type { PlainKey } from '../texts';
import { dateOf, ErrorNotice, Field, Loaded, More, useGate, useKit, usePaged, useRead, useT, useWrite } from './kit';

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
    <main className="qln-screen">
      <h1>{t('recipients')}</h1>
      <p>{t('recipientsLead')}</p>
      <Field label={t('showArchivedRecipients')} inline>
        <input type="checkbox" checked={all} onChange={(e) => setAll(e.target.checked)} />
      </Field>
      <form onSubmit={submit} className="qln-inline-form">
        <Field label={t('recipientName')}>
          <input name="displayName" required />
        </Field>
        <Field label={t('email')}>
          <input name="email" type="email" />
        </Field>
        <button type="submit" disabled={create.isPending}>
          {t('newRecipient')}
        </button>
      </form>
      <ErrorNotice error={create.error} />
      <Loaded read={list.first}>
        {() => (
          <ul className="qln-list">
            {list.items.map((r) => (
              <li key={r.id} data-status={r.status}>
                <Link to={`/recipients/${r.id}`}>{r.displayName}</Link> {r.email ?? ''}{' '}
                {r.status === 'archived' && <span className="qln-badge">{t('archived')}</span>}
              </li>
            ))}
          </ul>
        )}
      </Loaded>
      <More paged={list} />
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
    <main className="qln-screen">
      <p>
        <Link to="/recipients">{t('recipients')}</Link>
      </p>
      <Loaded read={detail}>
        {({ recipient, accesses, activity: numbers }) => (
          <>
            <h1>{recipient.displayName}</h1>
            <form
              className="qln-form"
              onSubmit={(event) => {
                event.preventDefault();
                const changes = recipientChanges(formOf(event), recipient);
                if (Object.keys(changes).length === 0) return;
                edit.mutate({ method: 'PATCH', path, body: { expectedRevision: recipient.revision, ...changes }, touches });
              }}
            >
              {editable.map((name) => (
                <Field key={name} label={t(editableLabels[name])}>
                  <input name={name} defaultValue={recipient[name] ?? ''} />
                </Field>
              ))}
              <button type="submit" disabled={edit.isPending}>
                {t('save')}
              </button>
            </form>
            <p>
              <button
                type="button"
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
              </button>{' '}
              <button
                type="button"
                disabled={accesses.length > 0}
                title={accesses.length > 0 ? t('stillHasLinks') : undefined}
                onClick={() => remove.mutate({ method: 'DELETE', path, touches })}
              >
                {t('delete')}
              </button>
            </p>
            <ErrorNotice error={edit.error ?? remove.error} />
            <section>
              <h2>{t('avatar')}</h2>
              <Field label={t('avatarFile')}>
                <input
                  type="file"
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
              </Field>
              {recipient.hasAvatar && (
                <button
                  type="button"
                  {...allowed('DELETE', api.recipientAvatar(id))}
                  onClick={() => avatar.mutate({ method: 'DELETE', path: api.recipientAvatar(id), touches })}
                >
                  {t('removeAvatar')}
                </button>
              )}
              <ErrorNotice error={avatar.error} />
            </section>
            <section>
              <h2>{t('activity')}</h2>
              <p>{t('recipientNumbers', { photos: numbers.photoDownloads, galleries: numbers.galleryDownloads, seen: dateOf(numbers.lastSeenAt, locale) })}</p>
              <Loaded read={activity.first}>
                {() => (
                  <>
                    <p>{t('eventCount', { count: activity.items.length })}</p>
                    <More paged={activity} />
                  </>
                )}
              </Loaded>
            </section>
          </>
        )}
      </Loaded>
      <section>
        <h2>{t('notifications')}</h2>
        <Loaded read={notifications.first}>
          {() => (
            <ul className="qln-list">
              {notifications.items.map((n) => (
                <li key={n.id} data-status={n.status}>
                  {n.kind} · {n.channel} · {n.status} · {dateOf(n.createdAt, locale)}{' '}
                  {n.status === 'failed' && (
                    <button
                      type="button"
                      onClick={() => retry.mutate({ method: 'POST', path: api.retryNotification(n.id), touches: [api.recipientNotifications(id)] })}
                    >
                      {t('sendAgain')}
                    </button>
                  )}
                </li>
              ))}
            </ul>
          )}
        </Loaded>
        <More paged={notifications} />
        <ErrorNotice error={retry.error} />
      </section>
    </main>
  );
}
