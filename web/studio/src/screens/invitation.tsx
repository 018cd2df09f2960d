// Accepting an invitation to a studio ("/invite?token=…") and confirming a new
// e-mail address ("/account/email?token=…"), both from the link of an e-mail.
import { useSearchParams } from 'react-router-dom';
import { contracts } from '../contracts';
import { api, paths } from '../paths';
import { Button, Card, Empty, Notice, PageHeader } from '../ui';
import { ErrorNotice, Loaded, NeedsService, roleName, useKit, useT, useWrite } from './kit';
import { useQuery } from '@tanstack/react-query';

export function InvitationScreen() {
  const t = useT();
  const [search] = useSearchParams();
  const token = search.get('token') ?? '';
  return (
    <main className="qln-page">
      <PageHeader title={t('invitation')} />
      <NeedsService>{token ? <Offer token={token} /> : <Empty title={t('noInvitation')} />}</NeedsService>
    </main>
  );
}

function Offer({ token }: { token: string }) {
  const t = useT();
  const { api: client } = useKit();
  // Reading the offer changes nothing, though it is a POST.
  const offer = useQuery({
    queryKey: [api.invitationOffer, token],
    queryFn: () => client.call(contracts.invitationOffer, { method: 'POST', path: api.invitationOffer, body: { json: { token } } }),
  });
  const accept = useWrite(contracts.studio);
  return (
    <Loaded read={offer}>
      {(o) =>
        accept.isSuccess ? (
          <Notice>
            {t('joined', { studio: o.studioName })} <a href={`/s/${accept.data.slug}/`}>{t('openIt')}</a>
          </Notice>
        ) : (
          <div className="qln-narrow">
            <Card title={o.studioName}>
              <p>{t('invitesYou', { who: o.invitedBy, studio: o.studioName, role: roleName(t, o.role) })}</p>
              <div className="qln-form__actions">
                <Button variant="primary" onClick={() => accept.mutate({ method: 'POST', path: api.acceptInvitation, body: { token }, touches: [paths.memberships] })}>
                  {t('accept')}
                </Button>
              </div>
              <ErrorNotice error={accept.error} />
            </Card>
          </div>
        )
      }
    </Loaded>
  );
}

export function EmailChangeScreen() {
  const t = useT();
  const [search] = useSearchParams();
  const token = search.get('token') ?? '';
  const confirm = useWrite(contracts.me);
  return (
    <main className="qln-page">
      <PageHeader title={t('newEmail')} />
      <NeedsService>
        <div className="qln-stack qln-narrow">
          {confirm.isSuccess ? (
            <Notice>{t('addressIsNow', { email: confirm.data.email })}</Notice>
          ) : (
            <div>
              <Button
                variant="primary"
                disabled={!token || confirm.isPending}
                onClick={() => confirm.mutate({ method: 'POST', path: api.confirmEmail, body: { token }, touches: [api.me, paths.session] })}
              >
                {t('confirmAddress')}
              </Button>
            </div>
          )}
          <ErrorNotice error={confirm.error} />
        </div>
      </NeedsService>
    </main>
  );
}
