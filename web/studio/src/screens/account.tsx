// Account: name, e-mail (with its confirmation), password, sessions, studios
// (leaving one), closing the account, and messages to support. Sign-in
// methods and devices are managed in the browser ("Open in the browser", the
// studio's web address). It needs the service: offline it is wrapped.
import { useState, type FormEvent } from 'react';
import { studioUrl } from '../build';
import { contracts } from '../contracts';
import { api, paths } from '../paths';
import { dateOf, ErrorNotice, Loaded, NeedsService, openOutside, useKit, useRead, useSay, useWrite } from './kit';

const field = (event: FormEvent<HTMLFormElement>, name: string) => String(new FormData(event.currentTarget).get(name) ?? '').trim();

export function AccountScreen() {
  const say = useSay();
  const kit = useKit();
  return (
    <main className="qln-screen">
      <h1>{say({ en: 'Account', pl: 'Konto' })}</h1>
      <p>
        <button type="button" disabled={!studioUrl} onClick={() => openOutside(kit, studioUrl)}>
          {say({ en: 'Open in the browser', pl: 'Otwórz w przeglądarce' })}
        </button>{' '}
        {say({ en: 'for sign-in methods and devices.', pl: 'aby zarządzać metodami logowania i urządzeniami.' })}
      </p>
      <NeedsService>
        <Me />
        <Sessions />
        <Studios />
        <Support />
      </NeedsService>
    </main>
  );
}

function Me() {
  const say = useSay();
  const me = useRead(contracts.me, api.me);
  const write = useWrite(contracts.me);
  const password = useWrite(contracts.nothing);
  const [saved, setSaved] = useState(false);
  const touches = [api.me, paths.session];
  return (
    <Loaded read={me}>
      {(m) => (
        <section>
          <form
            onSubmit={(event) => {
              event.preventDefault();
              const name = field(event, 'displayName');
              if (name && name !== m.displayName) write.mutate({ method: 'PUT', path: api.myName, body: { displayName: name }, touches });
            }}
          >
            <input name="displayName" defaultValue={m.displayName} />
            <button type="submit">{say({ en: 'Save the name', pl: 'Zapisz imię' })}</button>
          </form>
          <form
            onSubmit={(event) => {
              event.preventDefault();
              const email = field(event, 'email');
              if (email && email !== m.email) write.mutate({ method: 'PUT', path: api.myEmail, body: { email }, touches });
            }}
          >
            <input name="email" type="email" defaultValue={m.email} />
            <button type="submit">{say({ en: 'Change the e-mail', pl: 'Zmień e-mail' })}</button>
            {m.pendingEmail && (
              <p>
                {say({ en: 'Waiting for confirmation:', pl: 'Czeka na potwierdzenie:' })} {m.pendingEmail}
              </p>
            )}
          </form>
          <form
            onSubmit={(event) => {
              event.preventDefault();
              const newPassword = field(event, 'newPassword');
              const currentPassword = field(event, 'currentPassword');
              if (newPassword.length < 8) return;
              password.mutate(
                { method: 'PUT', path: api.password, body: { newPassword, ...(m.hasPassword ? { currentPassword } : {}) }, touches },
                { onSuccess: () => setSaved(true) },
              );
              event.currentTarget.reset();
            }}
          >
            {m.hasPassword && <input name="currentPassword" type="password" placeholder={say({ en: 'Current password', pl: 'Obecne hasło' })} />}
            <input name="newPassword" type="password" minLength={8} placeholder={say({ en: 'New password', pl: 'Nowe hasło' })} />
            <button type="submit">{say({ en: 'Set the password', pl: 'Ustaw hasło' })}</button>
            {saved && <span>{say({ en: 'Saved.', pl: 'Zapisano.' })}</span>}
          </form>
          <form
            onSubmit={(event) => {
              event.preventDefault();
              write.mutate({ method: 'POST', path: api.closeAccount, body: { confirm: field(event, 'confirm') }, touches });
            }}
          >
            <h3>{say({ en: 'Close the account', pl: 'Zamknij konto' })}</h3>
            {m.closeRequestedAt ? (
              <p>{say({ en: 'Closing was asked for.', pl: 'Poproszono o zamknięcie.' })}</p>
            ) : (
              <>
                <input name="confirm" placeholder={say({ en: 'Type your e-mail address', pl: 'Wpisz swój adres e-mail' })} />
                <button type="submit">{say({ en: 'Close', pl: 'Zamknij' })}</button>
              </>
            )}
          </form>
          <ErrorNotice error={write.error ?? password.error} />
        </section>
      )}
    </Loaded>
  );
}

function Sessions() {
  const say = useSay();
  const { locale } = useKit();
  const sessions = useRead(contracts.sessions, api.sessions);
  const end = useWrite(contracts.nothing);
  const others = useWrite(contracts.revoked);
  return (
    <section>
      <h2>{say({ en: 'Sessions', pl: 'Sesje' })}</h2>
      <Loaded read={sessions}>
        {(items) => (
          <ul className="qln-list">
            {items.map((s) => (
              <li key={s.id}>
                {s.device} · {dateOf(s.lastSeenAt, locale)}{' '}
                {s.current ? (
                  <span className="qln-badge">{say({ en: 'This one', pl: 'Ta' })}</span>
                ) : (
                  <button type="button" onClick={() => end.mutate({ method: 'DELETE', path: api.session(s.id), touches: [api.sessions] })}>
                    {say({ en: 'End', pl: 'Zakończ' })}
                  </button>
                )}
              </li>
            ))}
          </ul>
        )}
      </Loaded>
      <button type="button" onClick={() => others.mutate({ method: 'POST', path: api.revokeOtherSessions, body: {}, touches: [api.sessions] })}>
        {say({ en: 'End all other sessions', pl: 'Zakończ wszystkie inne sesje' })}
      </button>
      <ErrorNotice error={end.error ?? others.error} />
    </section>
  );
}

function Studios() {
  const say = useSay();
  const memberships = useRead(contracts.memberships, paths.memberships);
  const session = useRead(contracts.session, paths.session);
  const leave = useWrite(contracts.nothing);
  return (
    <section>
      <h2>{say({ en: 'Studios', pl: 'Studia' })}</h2>
      <Loaded read={memberships}>
        {(items) => (
          <ul className="qln-list">
            {items.map((m) => (
              <li key={m.tenantId}>
                {m.studioName} · {m.role}{' '}
                {m.role !== 'owner' && m.tenantId !== session.data?.tenantId && (
                  <button
                    type="button"
                    onClick={() => leave.mutate({ method: 'POST', path: api.leaveStudio, body: { tenantId: m.tenantId }, touches: [paths.memberships] })}
                  >
                    {say({ en: 'Leave', pl: 'Opuść' })}
                  </button>
                )}
              </li>
            ))}
          </ul>
        )}
      </Loaded>
      <ErrorNotice error={leave.error} />
    </section>
  );
}

// A message to support, from where the person manages the account.
function Support() {
  const say = useSay();
  const send = useWrite(contracts.supportMessage);
  return (
    <section>
      <h2>{say({ en: 'Support', pl: 'Pomoc' })}</h2>
      <form
        onSubmit={(event) => {
          event.preventDefault();
          const subject = field(event, 'subject');
          const message = field(event, 'message');
          if (subject && message) send.mutate({ method: 'POST', path: api.supportMessages, body: { subject, message }, touches: [] });
          event.currentTarget.reset();
        }}
      >
        <input name="subject" required placeholder={say({ en: 'Subject', pl: 'Temat' })} />
        <textarea name="message" required placeholder={say({ en: 'Your message', pl: 'Twoja wiadomość' })} />
        <button type="submit">{say({ en: 'Send', pl: 'Wyślij' })}</button>
      </form>
      {send.isSuccess && <p role="status">{say({ en: 'Sent. We will answer by e-mail.', pl: 'Wysłano. Odpowiemy e-mailem.' })}</p>}
      <ErrorNotice error={send.error} />
    </section>
  );
}
