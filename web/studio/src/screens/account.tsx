// Account: name, e-mail (with its confirmation), password, sessions, studios
// (leaving one), closing the account, and messages to support. Sign-in
// methods and devices are managed in the browser ("Open in the browser", the
// studio's web address). It needs the service: offline it is wrapped.
import { useState, type FormEvent } from 'react';
import { studioUrl } from '../build';
import { contracts } from '../contracts';
import { api, paths } from '../paths';
import { reads } from '../reads';
import { Badge, Button, Card, ListRow, Notice, PageHeader } from '../ui';
import { TextArea, TextField } from '../controls';
import { dateOf, ErrorNotice, Loaded, NeedsService, openOutside, roleName, useKit, useRead, useT, useWrite } from './kit';

const field = (event: FormEvent<HTMLFormElement>, name: string) => String(new FormData(event.currentTarget).get(name) ?? '').trim();

export function AccountScreen() {
  const t = useT();
  const kit = useKit();
  return (
    <main className="qln-page">
      <PageHeader
        title={t('groupAccount')}
        subtitle={t('accountLead')}
        actions={
          <Button disabled={!studioUrl} onClick={() => openOutside(kit, studioUrl)}>
            {t('openInBrowser')}
          </Button>
        }
      />
      <NeedsService>
        <div className="qln-stack qln-narrow">
          <Me />
          <Sessions />
          <Studios />
          <Support />
        </div>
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
        <>
          <Card title={t('yourDetails')}>
            <form
              className="qln-form"
              onSubmit={(event) => {
                event.preventDefault();
                const name = field(event, 'displayName');
                if (name && name !== m.displayName) write.mutate({ method: 'PUT', path: api.myName, body: { displayName: name }, touches });
              }}
            >
              <div className="qln-form__fields">
                <TextField label={t('yourName')} name="displayName" defaultValue={m.displayName} />
              </div>
              <div className="qln-form__actions">
                <Button type="submit">{t('saveName')}</Button>
              </div>
            </form>
            <form
              className="qln-form"
              onSubmit={(event) => {
                event.preventDefault();
                const email = field(event, 'email');
                if (email && email !== m.email) write.mutate({ method: 'PUT', path: api.myEmail, body: { email }, touches });
              }}
            >
              <div className="qln-form__fields">
                <TextField label={t('yourEmail')} name="email" type="email" defaultValue={m.email} />
              </div>
              <div className="qln-form__actions">
                <Button type="submit">{t('changeEmail')}</Button>
              </div>
              {m.pendingEmail && <Notice>{t('waitingConfirmation', { email: m.pendingEmail })}</Notice>}
            </form>
            <ErrorNotice error={write.error} />
          </Card>
          <Card title={t('passwordTitle')}>
            <form
              className="qln-form"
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
              <div className="qln-form__fields">
                {m.hasPassword && <TextField label={t('currentPassword')} name="currentPassword" type="password" />}
                <TextField label={t('newPassword')} name="newPassword" type="password" minLength={8} />
              </div>
              <div className="qln-form__actions">
                <Button type="submit">{t('setPassword')}</Button>
                {saved && <Badge tone="success">{t('saved')}</Badge>}
              </div>
            </form>
            <ErrorNotice error={password.error} />
          </Card>
          <Card title={t('closeAccount')}>
            {m.closeRequestedAt ? (
              <Notice tone="warning">{t('closingAsked')}</Notice>
            ) : (
              <form
                className="qln-form"
                onSubmit={(event) => {
                  event.preventDefault();
                  write.mutate({ method: 'POST', path: api.closeAccount, body: { confirm: field(event, 'confirm') }, touches });
                }}
              >
                <div className="qln-form__fields">
                  <TextField label={t('typeEmail')} name="confirm" />
                </div>
                <div className="qln-form__actions">
                  <Button variant="danger" type="submit">
                    {t('closeAccount')}
                  </Button>
                </div>
              </form>
            )}
          </Card>
        </>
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
    <Card
      title={t('sessions')}
      actions={
        <Button small onClick={() => others.mutate({ method: 'POST', path: api.revokeOtherSessions, body: {}, touches: [api.sessions] })}>
          {t('endOthers')}
        </Button>
      }
    >
      <Loaded read={sessions}>
        {(items) => (
          <ul className="qln-list">
            {items.map((s) => (
              <ListRow
                key={s.id}
                title={s.device}
                meta={dateOf(s.lastSeenAt, locale)}
                badges={s.current ? <Badge tone="success">{t('thisOne')}</Badge> : undefined}
                actions={
                  s.current ? undefined : (
                    <Button small variant="quiet" onClick={() => end.mutate({ method: 'DELETE', path: api.session(s.id), touches: [api.sessions] })}>
                      {t('end')}
                    </Button>
                  )
                }
              />
            ))}
          </ul>
        )}
      </Loaded>
      <ErrorNotice error={end.error ?? others.error} />
    </Card>
  );
}

function Studios() {
  const t = useT();
  const memberships = useRead(reads.memberships());
  const session = useRead(reads.session());
  const leave = useWrite(contracts.nothing);
  return (
    <Card title={t('studiosOfAccount')}>
      <Loaded read={memberships}>
        {(items) => (
          <ul className="qln-list">
            {items.map((m) => (
              <ListRow
                key={m.tenantId}
                title={m.studioName}
                meta={roleName(t, m.role)}
                actions={
                  m.role !== 'owner' &&
                  m.tenantId !== session.data?.tenantId && (
                    <Button
                      small
                      variant="quiet"
                      onClick={() => leave.mutate({ method: 'POST', path: api.leaveStudio, body: { tenantId: m.tenantId }, touches: [paths.memberships] })}
                    >
                      {t('leave')}
                    </Button>
                  )
                }
              />
            ))}
          </ul>
        )}
      </Loaded>
      <ErrorNotice error={leave.error} />
    </Card>
  );
}

// A message to support, from where the person manages the account.
function Support() {
  const t = useT();
  const send = useWrite(contracts.supportMessage);
  return (
    <Card title={t('support')}>
      <form
        className="qln-form"
        onSubmit={(event) => {
          event.preventDefault();
          const subject = field(event, 'subject');
          const message = field(event, 'message');
          if (subject && message) send.mutate({ method: 'POST', path: api.supportMessages, body: { subject, message }, touches: [] });
          event.currentTarget.reset();
        }}
      >
        <TextField label={t('subject')} name="subject" required />
        <TextArea label={t('message')} name="message" required />
        <div className="qln-form__actions">
          <Button variant="primary" type="submit">
            {t('send')}
          </Button>
        </div>
      </form>
      {send.isSuccess && <Notice>{t('supportSent')}</Notice>}
      <ErrorNotice error={send.error} />
    </Card>
  );
}
