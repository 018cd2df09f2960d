// Usage and plans: the plan, the storage used (the only thing counted), the
// plans to choose from with checkout, and the billing portal. The payment
// pages open as new-window requests, which the program hands to the system
// browser; the page stays where it is. It needs the service: offline it is wrapped.
import { contracts } from '../contracts';
import { api } from '../paths';
import { reads } from '../reads';
import { useMutation } from '@tanstack/react-query';
import { ErrorNotice, Loaded, NeedsService, openOutside, sendWrite, useKit, useRead, useT, type Kit } from './kit';

// Asks the service for a payment page (checkout or the billing portal) and
// opens it as a new window; only an https address passes the answer's check.
export async function openPaymentPage(kit: Kit, path: string, body: Record<string, unknown>) {
  const page = await sendWrite(kit, contracts.billingPage, { method: 'POST', path, body, touches: [] });
  openOutside(kit, page.url);
  return page.url;
}

export const share = (used: number, limit: number) => (limit > 0 ? Math.min(100, Math.round((used / limit) * 100)) : 0);
const gib = (bytes: number) => `${(bytes / 1024 ** 3).toFixed(1)} GB`;

export function UsageScreen() {
  const t = useT();
  return (
    <main className="qln-screen">
      <h1>{t('usageAndPlans')}</h1>
      <NeedsService>
        <Usage />
      </NeedsService>
    </main>
  );
}

function Usage() {
  const t = useT();
  const kit = useKit();
  const usage = useRead(reads.usage());
  const plans = useRead(reads.plans());
  const billing = useMutation({ mutationFn: ({ path, body }: { path: string; body: Record<string, unknown> }) => openPaymentPage(kit, path, body) });
  const go = (path: string, body: Record<string, unknown>) => billing.mutate({ path, body });
  return (
    <>
      <Loaded read={usage}>
        {(u) => (
          <section>
            <p>{t('plan', { name: u.planName })}</p>
            <p>{t('storage', { used: gib(u.usedBytes), limit: gib(u.limitBytes), share: share(u.usedBytes, u.limitBytes) })}</p>
            <button type="button" onClick={() => go(api.billingPortal, {})}>
              {t('billingPortal')}
            </button>
          </section>
        )}
      </Loaded>
      <Loaded read={plans}>
        {(items) => (
          <ul className="qln-list">
            {items.map((p) => (
              <li key={p.id} data-plan={p.id}>
                {p.name} · {gib(p.storageBytes)} · {(p.priceMonthly / 100).toFixed(2)} {p.currency}{' '}
                {p.current ? (
                  <span className="qln-badge">{t('currentPlan')}</span>
                ) : (
                  p.priceMonthly > 0 && (
                    <button type="button" onClick={() => go(api.checkout, { planId: p.id })}>
                      {t('choose')}
                    </button>
                  )
                )}
              </li>
            ))}
          </ul>
        )}
      </Loaded>
      <ErrorNotice error={billing.error} />
    </>
  );
}
