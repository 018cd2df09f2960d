// Accepting an invitation to a studio ("/invite?token=…") and confirming a new
// e-mail address ("/account/email?token=…"), both from the link of an e-mail.
import { useSearchParams } from 'react-router-dom';
import { contracts } from '../contracts';
import { api, paths } from '../paths';
import { ErrorNotice, Loaded, NeedsService, roleName, useKit, useT, useWrite } from './kit';
import { useQuery } from '@tanstack/react-query';

export function InvitationScreen() {
  const t = useT();
  const [search] = useSearchParams();
  const token = search.get('token') ?? '';
  return (
    <main className="qln-screen">
      <h1>{t('invitation')}</h1>
      <NeedsService>{token ? <Offer token={token} /> : <p>{t('noInvitation')}</p>}</NeedsService>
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
          <p>
            {t('joined', { studio: o.studioName })} <a href={`/s/${accept.data.slug}/`}>{t('openIt')}</a>
          </p>
        ) : (
          <section>
            <p>
              {t('invitesYou', { who: o.invitedBy, studio: o.studioName, role: roleName(t, o.role) })}
            </p>
            <button type="button" onClick={() => accept.mutate({ method: 'POST', path: api.acceptInvitation, body: { token }, touches: [paths.memberships] })}>
              {t('accept')}
            </button>
            <ErrorNotice error={accept.error} />
          </section>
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
    <main className="qln-screen">
      <h1>{t('newEmail')}</h1>
      <NeedsService>
        {confirm.isSuccess ? (
          <p role="status">
            {t('addressIsNow', { email: confirm.data.email })}
          </p>
        ) : (
          <button
            type="button"
            disabled={!token || confirm.isPending}
            onClick={() => confirm.mutate({ method: 'POST', path: api.confirmEmail, body: { token }, touches: [api.me, paths.session] })}
          >
            {t('confirmAddress')}
          </button>
        )}
        <ErrorNotice error={confirm.error} />
      </NeedsService>
    </main>
  );
}
