// Recipients: the people who receive libraries. The list (active, or all with
// the archived ones), a new recipient, and one recipient's page: edit, archive
// or bring back, delete, avatar, activity and the notifications sent to them.
import { useState, type FormEvent } from 'react';
import { Link, useParams } from 'react-router-dom';
import { contracts, type Recipient } from '../contracts';
import { api, paths } from '../paths';
import { dateOf, ErrorNotice, Loaded, More, useGate, useKit, usePaged, useRead, useSay, useWrite } from './kit';

const editable = ['displayName', 'email', 'organization', 'note', 'phone', 'whatsapp'] as const;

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
  const say = useSay();
  const [all, setAll] = useState(false);
  const list = usePaged(contracts.recipients, all ? paths.recipientsWithStatus('all') : paths.recipients);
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
      <h1>{say({ en: 'Recipients', pl: 'Odbiorcy' })}</h1>
      <p>{say({ en: 'People who receive libraries.', pl: 'Osoby, które otrzymują biblioteki.' })}</p>
      <label>
        <input type="checkbox" checked={all} onChange={(e) => setAll(e.target.checked)} />{' '}
        {say({ en: 'Show archived', pl: 'Pokaż zarchiwizowanych' })}
      </label>
      <form onSubmit={submit} className="qln-inline-form">
        <input name="displayName" required placeholder={say({ en: 'Name', pl: 'Imię i nazwisko' })} />
        <input name="email" type="email" placeholder={say({ en: 'E-mail', pl: 'E-mail' })} />
        <button type="submit" disabled={create.isPending}>
          {say({ en: 'New recipient', pl: 'Nowy odbiorca' })}
        </button>
      </form>
      <ErrorNotice error={create.error} />
      <Loaded read={list.first}>
        {() => (
          <ul className="qln-list">
            {list.items.map((r) => (
              <li key={r.id} data-status={r.status}>
                <Link to={`/recipients/${r.id}`}>{r.displayName}</Link> {r.email ?? ''}{' '}
                {r.status === 'archived' && <span className="qln-badge">{say({ en: 'Archived', pl: 'Zarchiwizowany' })}</span>}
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
  const say = useSay();
  const { locale } = useKit();
  const path = paths.recipient(id);
  const detail = useRead(contracts.recipientDetail, path);
  const activity = usePaged(contracts.activity, api.recipientActivity(id));
  const notifications = usePaged(contracts.notifications, api.recipientNotifications(id));
  const edit = useWrite(contracts.recipient);
  const remove = useWrite(contracts.nothing);
  const avatar = useWrite(contracts.recipient);
  const retry = useWrite(contracts.notification);
  const allowed = useGate(path);
  const touches = [paths.recipients, path];

  return (
    <main className="qln-screen">
      <p>
        <Link to="/recipients">{say({ en: 'Recipients', pl: 'Odbiorcy' })}</Link>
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
                <label key={name}>
                  {name}
                  <input name={name} defaultValue={recipient[name] ?? ''} />
                </label>
              ))}
              <button type="submit" disabled={edit.isPending}>
                {say({ en: 'Save', pl: 'Zapisz' })}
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
                {recipient.status === 'archived' ? say({ en: 'Bring back', pl: 'Przywróć' }) : say({ en: 'Archive', pl: 'Archiwizuj' })}
              </button>{' '}
              <button
                type="button"
                disabled={accesses.length > 0}
                title={accesses.length > 0 ? say({ en: 'The recipient still has links.', pl: 'Odbiorca ma jeszcze linki.' }) : undefined}
                onClick={() => remove.mutate({ method: 'DELETE', path, touches })}
              >
                {say({ en: 'Delete', pl: 'Usuń' })}
              </button>
            </p>
            <ErrorNotice error={edit.error ?? remove.error} />
            <section>
              <h2>{say({ en: 'Avatar', pl: 'Awatar' })}</h2>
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
              {recipient.hasAvatar && (
                <button
                  type="button"
                  {...allowed('DELETE', api.recipientAvatar(id))}
                  onClick={() => avatar.mutate({ method: 'DELETE', path: api.recipientAvatar(id), touches })}
                >
                  {say({ en: 'Remove avatar', pl: 'Usuń awatar' })}
                </button>
              )}
              <ErrorNotice error={avatar.error} />
            </section>
            <section>
              <h2>{say({ en: 'Activity', pl: 'Aktywność' })}</h2>
              <p>
                {say({ en: 'Photo downloads', pl: 'Pobrane zdjęcia' })}: {numbers.photoDownloads} ·{' '}
                {say({ en: 'Gallery downloads', pl: 'Pobrane galerie' })}: {numbers.galleryDownloads} ·{' '}
                {say({ en: 'Last seen', pl: 'Ostatnio widziany' })}: {dateOf(numbers.lastSeenAt, locale)}
              </p>
              <Loaded read={activity.first}>
                {() => (
                  <>
                    <p>
                      {activity.items.length} {say({ en: 'events', pl: 'zdarzeń' })}
                    </p>
                    <More paged={activity} />
                  </>
                )}
              </Loaded>
            </section>
          </>
        )}
      </Loaded>
      <section>
        <h2>{say({ en: 'Notifications', pl: 'Powiadomienia' })}</h2>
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
                      {say({ en: 'Send again', pl: 'Wyślij ponownie' })}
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
