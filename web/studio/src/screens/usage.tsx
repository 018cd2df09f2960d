// Usage and plans: the plan, the storage used (the only thing counted), the
// plans to choose from with checkout, and the billing portal. The payment
// pages open as new-window requests, which the program hands to the system
// browser; the page stays where it is. It needs the service: offline it is wrapped.
import { useMutation } from '@tanstack/react-query';
import { contracts } from '../contracts';
import { api } from '../paths';
import { reads } from '../reads';
import { Badge, Button, Card, PageHeader } from '../ui';
import { Meter } from '../controls';
import { share } from './common';
import { ErrorNotice, Loaded, NeedsService, openOutside, sendWrite, useKit, useRead, useT, type Kit } from './kit';

export { share };

// Asks the service for a payment page (checkout or the billing portal) and
// opens it as a new window; only an https address passes the answer's check.
export async function openPaymentPage(kit: Kit, path: string, body: Record<string, unknown>) {
  const page = await sendWrite(kit, contracts.billingPage, { method: 'POST', path, body, touches: [] });
  openOutside(kit, page.url);
  return page.url;
}

const gib = (bytes: number) => `${(bytes / 1024 ** 3).toFixed(1)} GB`;

export function UsageScreen() {
  const t = useT();
  return (
    <main className="qln-page">
      <PageHeader title={t('usageAndPlans')} subtitle={t('usageLead')} />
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
    <div className="qln-stack">
      <Loaded read={usage}>
        {(u) => (
          <Card title={t('plan', { name: u.planName })} actions={<Button onClick={() => go(api.billingPortal, {})}>{t('billingPortal')}</Button>}>
            <Meter
              label={t('storageBar')}
              used={t('storage', { used: gib(u.usedBytes), limit: gib(u.limitBytes), share: share(u.usedBytes, u.limitBytes) })}
              share={share(u.usedBytes, u.limitBytes)}
              words={<span>{t('storage', { used: gib(u.usedBytes), limit: gib(u.limitBytes), share: share(u.usedBytes, u.limitBytes) })}</span>}
            />
          </Card>
        )}
      </Loaded>
      <Loaded read={plans}>
        {(items) => (
          <ul className="qln-plans" aria-label={t('plans')}>
            {items.map((p) => (
              <li key={p.id} data-plan={p.id} className="qln-stat">
                <span className="qln-stat__label">{p.name}</span>
                <span className="qln-stat__value">
                  {(p.priceMonthly / 100).toFixed(2)} {p.currency}
                </span>
                <span className="qln-stat__note">{gib(p.storageBytes)}</span>
                <span>
                  {p.current ? (
                    <Badge tone="success">{t('currentPlan')}</Badge>
                  ) : (
                    p.priceMonthly > 0 && (
                      <Button variant="primary" small onClick={() => go(api.checkout, { planId: p.id })}>
                        {t('choose')}
                      </Button>
                    )
                  )}
                </span>
              </li>
            ))}
          </ul>
        )}
      </Loaded>
      <ErrorNotice error={billing.error} />
    </div>
  );
}
