// Accepting an invitation to a studio ("/invite?token=…") and confirming a new
// e-mail address ("/account/email?token=…"), both from the link of an e-mail.
import { useSearchParams } from 'react-router-dom';
import { contracts } from '../contracts';
import { api, paths } from '../paths';
import { ErrorNotice, Loaded, NeedsService, useKit, useSay, useWrite } from './kit';
import { useQuery } from '@tanstack/react-query';

export function InvitationScreen() {
  const say = useSay();
  const [search] = useSearchParams();
  const token = search.get('token') ?? '';
  return (
    <main className="qln-screen">
      <h1>{say({ en: 'Invitation', pl: 'Zaproszenie' })}</h1>
      <NeedsService>{token ? <Offer token={token} /> : <p>{say({ en: 'The link has no invitation.', pl: 'Link nie zawiera zaproszenia.' })}</p>}</NeedsService>
    </main>
  );
}

function Offer({ token }: { token: string }) {
  const say = useSay();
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
            {say({ en: 'You joined', pl: 'Dołączono do' })} {o.studioName}. <a href={`/s/${accept.data.slug}/`}>{say({ en: 'Open it', pl: 'Otwórz' })}</a>
          </p>
        ) : (
          <section>
            <p>
              {o.invitedBy} {say({ en: 'invites you to', pl: 'zaprasza cię do' })} <strong>{o.studioName}</strong> ({o.role}).
            </p>
            <button type="button" onClick={() => accept.mutate({ method: 'POST', path: api.acceptInvitation, body: { token }, touches: [paths.memberships] })}>
              {say({ en: 'Accept', pl: 'Przyjmij' })}
            </button>
            <ErrorNotice error={accept.error} />
          </section>
        )
      }
    </Loaded>
  );
}

export function EmailChangeScreen() {
  const say = useSay();
  const [search] = useSearchParams();
  const token = search.get('token') ?? '';
  const confirm = useWrite(contracts.me);
  return (
    <main className="qln-screen">
      <h1>{say({ en: 'New e-mail address', pl: 'Nowy adres e-mail' })}</h1>
      <NeedsService>
        {confirm.isSuccess ? (
          <p role="status">
            {say({ en: 'Your address is now', pl: 'Twój adres to teraz' })} {confirm.data.email}.
          </p>
        ) : (
          <button
            type="button"
            disabled={!token || confirm.isPending}
            onClick={() => confirm.mutate({ method: 'POST', path: api.confirmEmail, body: { token }, touches: [api.me, paths.session] })}
          >
            {say({ en: 'Confirm the new address', pl: 'Potwierdź nowy adres' })}
          </button>
        )}
        <ErrorNotice error={confirm.error} />
      </NeedsService>
    </main>
  );
}
