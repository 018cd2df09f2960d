// Account: name, e-mail (with its confirmation), password, sessions, studios
// (leaving one), closing the account, and messages to support. Sign-in
// methods and devices are managed in the browser ("Open in the browser", the
// studio's web address). It needs the service: offline it is wrapped.
import { useState, type FormEvent } from 'react';
import { studioUrl } from '../build';
import { contracts } from '../contracts';
import { api, paths } from '../paths';
import { reads } from '../reads';
import { dateOf, ErrorNotice, Field, Loaded, NeedsService, openOutside, roleName, useKit, useRead, useT, useWrite } from './kit';

const field = (event: FormEvent<HTMLFormElement>, name: string) => String(new FormData(event.currentTarget).get(name) ?? '').trim();

export function AccountScreen() {
  const t = useT();
  const kit = useKit();
  return (
    <main className="qln-screen">
      <h1>{t('groupAccount')}</h1>
      <p>
        <button type="button" disabled={!studioUrl} onClick={() => openOutside(kit, studioUrl)}>
          {t('openInBrowser')}
        </button>{' '}
        {t('forSignInMethods')}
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
  const t = useT();
  const me = useRead(reads.me());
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
            <Field label={t('yourName')}>
              <input name="displayName" defaultValue={m.displayName} />
            </Field>
            <button type="submit">{t('saveName')}</button>
          </form>
          <form
            onSubmit={(event) => {
              event.preventDefault();
              const email = field(event, 'email');
              if (email && email !== m.email) write.mutate({ method: 'PUT', path: api.myEmail, body: { email }, touches });
            }}
          >
            <Field label={t('yourEmail')}>
              <input name="email" type="email" defaultValue={m.email} />
            </Field>
            <button type="submit">{t('changeEmail')}</button>
            {m.pendingEmail && (
              <p>{t('waitingConfirmation', { email: m.pendingEmail })}</p>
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
            {m.hasPassword && (
              <Field label={t('currentPassword')}>
                <input name="currentPassword" type="password" />
              </Field>
            )}
            <Field label={t('newPassword')}>
              <input name="newPassword" type="password" minLength={8} />
            </Field>
            <button type="submit">{t('setPassword')}</button>
            {saved && <span>{t('saved')}</span>}
          </form>
          <form
            onSubmit={(event) => {
              event.preventDefault();
              write.mutate({ method: 'POST', path: api.closeAccount, body: { confirm: field(event, 'confirm') }, touches });
            }}
          >
            <h3>{t('closeAccount')}</h3>
            {m.closeRequestedAt ? (
              <p>{t('closingAsked')}</p>
            ) : (
              <>
                <Field label={t('typeEmail')}>
                  <input name="confirm" />
                </Field>
                <button type="submit">{t('close')}</button>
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
  const t = useT();
  const { locale } = useKit();
  const sessions = useRead(reads.sessions());
  const end = useWrite(contracts.nothing);
  const others = useWrite(contracts.revoked);
  return (
    <section>
      <h2>{t('sessions')}</h2>
      <Loaded read={sessions}>
        {(items) => (
          <ul className="qln-list">
            {items.map((s) => (
              <li key={s.id}>
                {s.device} · {dateOf(s.lastSeenAt, locale)}{' '}
                {s.current ? (
                  <span className="qln-badge">{t('thisOne')}</span>
                ) : (
                  <button type="button" onClick={() => end.mutate({ method: 'DELETE', path: api.session(s.id), touches: [api.sessions] })}>
                    {t('end')}
                  </button>
                )}
              </li>
            ))}
          </ul>
        )}
      </Loaded>
      <button type="button" onClick={() => others.mutate({ method: 'POST', path: api.revokeOtherSessions, body: {}, touches: [api.sessions] })}>
        {t('endOthers')}
      </button>
      <ErrorNotice error={end.error ?? others.error} />
    </section>
  );
}

function Studios() {
  const t = useT();
  const memberships = useRead(reads.memberships());
  const session = useRead(reads.session());
  const leave = useWrite(contracts.nothing);
  return (
    <section>
      <h2>{t('studiosOfAccount')}</h2>
      <Loaded read={memberships}>
        {(items) => (
          <ul className="qln-list">
            {items.map((m) => (
              <li key={m.tenantId}>
                {m.studioName} · {roleName(t, m.role)}{' '}
                {m.role !== 'owner' && m.tenantId !== session.data?.tenantId && (
                  <button
                    type="button"
                    onClick={() => leave.mutate({ method: 'POST', path: api.leaveStudio, body: { tenantId: m.tenantId }, touches: [paths.memberships] })}
                  >
                    {t('leave')}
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
  const t = useT();
  const send = useWrite(contracts.supportMessage);
  return (
    <section>
      <h2>{t('support')}</h2>
      <form
        onSubmit={(event) => {
          event.preventDefault();
          const subject = field(event, 'subject');
          const message = field(event, 'message');
          if (subject && message) send.mutate({ method: 'POST', path: api.supportMessages, body: { subject, message }, touches: [] });
          event.currentTarget.reset();
        }}
      >
        <Field label={t('subject')}>
          <input name="subject" required />
        </Field>
        <Field label={t('message')}>
          <textarea name="message" required />
        </Field>
        <button type="submit">{t('send')}</button>
      </form>
      {send.isSuccess && <p role="status">{t('supportSent')}</p>}
      <ErrorNotice error={send.error} />
    </section>
  );
}
