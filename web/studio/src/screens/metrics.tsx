// Metrics: the recipients' funnel over a chosen range, and the studio's
// publications by state with a list of them.
import { useState } from 'react';
import { Link, useSearchParams } from 'react-router-dom';
import { reads } from '../reads';
import type { PlainKey } from '../texts';
import { Card, Empty, ListRow, PageHeader, Stat } from '../ui';
import { Select, Tabs } from '../controls';
import { dateOf, Loaded, More, NeedsService, useKit, usePaged, useRead, useT } from './kit';
import { PublicationStatus } from './status';

const ranges = ['7d', '30d', '90d'] as const;
type Range = (typeof ranges)[number];
const rangeText: Record<Range, PlainKey> = { '7d': 'range7d', '30d': 'range30d', '90d': 'range90d' };

// Each step of the funnel as a share of the links sent (0 when none were).
export function funnelShares(funnel: { sent: number; opened: number; viewed: number; downloaded: number }) {
  const of = (n: number) => (funnel.sent > 0 ? Math.round((n / funnel.sent) * 100) : 0);
  return { opened: of(funnel.opened), viewed: of(funnel.viewed), downloaded: of(funnel.downloaded) };
}

export function MetricsScreen() {
  const t = useT();
  const [search, setSearch] = useSearchParams();
  const tab = search.get('tab') === 'publications' ? 'publications' : 'funnel';
  return (
    <main className="qln-page">
      <PageHeader title={t('metrics')} subtitle={t('metricsLead')} />
      <Tabs
        label={t('metrics')}
        tabs={[
          { key: 'funnel', title: t('funnel') },
          { key: 'publications', title: t('publications') },
        ]}
        current={tab}
        choose={(next) => setSearch(next === 'funnel' ? {} : { tab: 'publications' })}
      >
        {tab === 'funnel' ? <Funnel /> : <Publications />}
      </Tabs>
    </main>
  );
}

function Funnel() {
  const t = useT();
  const [range, setRange] = useState<Range>('30d');
  const metrics = useRead(reads.metrics(range));
  return (
    <NeedsService>
      <div className="qln-stack">
        <div className="qln-toolbar">
          <Select label={t('range')} value={range} onChange={(e) => setRange(e.target.value as Range)}>
            {ranges.map((r) => (
              <option key={r} value={r}>
                {t(rangeText[r])}
              </option>
            ))}
          </Select>
        </div>
        <Loaded read={metrics}>
          {(m) => {
            const shares = funnelShares(m.funnel);
            return (
              <dl className="qln-stats">
                <Stat label={t('linksSent')} value={m.funnel.sent} />
                <Stat label={t('opened')} value={m.funnel.opened} note={`${shares.opened}%`} />
                <Stat label={t('viewed')} value={m.funnel.viewed} note={`${shares.viewed}%`} />
                <Stat label={t('downloaded')} value={m.funnel.downloaded} note={`${shares.downloaded}%`} />
              </dl>
            );
          }}
        </Loaded>
      </div>
    </NeedsService>
  );
}

function Publications() {
  const t = useT();
  const { locale } = useKit();
  const list = usePaged(reads.publications());
  return (
    <Loaded read={list.first}>
      {() =>
        list.items.length === 0 ? (
          <Empty title={t('nothingPublished')} />
        ) : (
          <Card>
            <ul className="qln-list">
              {list.items.map((p) => (
                <ListRow
                  key={p.id}
                  data-status={p.status}
                  title={<Link to={`/publications/${p.id}`}>{p.galleryTitle}</Link>}
                  meta={`${dateOf(p.createdAt, locale)} · ${t('photoCount', { count: p.mediaCount })}`}
                  badges={<PublicationStatus word={p.status} />}
                />
              ))}
            </ul>
            <More paged={list} />
          </Card>
        )
      }
    </Loaded>
  );
}
