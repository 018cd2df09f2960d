// Metrics: the recipients' funnel over a chosen range, and the studio's
// publications by state with a list of them.
import { useState } from 'react';
import { Link, useSearchParams } from 'react-router-dom';
import { reads } from '../reads';
import type { PlainKey } from '../texts';
import { dateOf, Field, Loaded, More, NeedsService, useKit, usePaged, useRead, useT } from './kit';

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
    <main className="qln-screen">
      <h1>{t('metrics')}</h1>
      <nav className="qln-tabs">
        <button type="button" aria-pressed={tab === 'funnel'} onClick={() => setSearch({})}>
          {t('funnel')}
        </button>
        <button type="button" aria-pressed={tab === 'publications'} onClick={() => setSearch({ tab: 'publications' })}>
          {t('publications')}
        </button>
      </nav>
      {tab === 'funnel' ? <Funnel /> : <Publications />}
    </main>
  );
}

function Funnel() {
  const t = useT();
  const [range, setRange] = useState<Range>('30d');
  const metrics = useRead(reads.metrics(range));
  return (
    <NeedsService>
      <Field label={t('range')}>
        <select value={range} onChange={(e) => setRange(e.target.value as Range)}>
          {ranges.map((r) => (
            <option key={r} value={r}>
              {t(rangeText[r])}
            </option>
          ))}
        </select>
      </Field>
      <Loaded read={metrics}>
        {(m) => {
          const shares = funnelShares(m.funnel);
          return (
            <dl className="qln-numbers">
              <dt>{t('linksSent')}</dt>
              <dd>{m.funnel.sent}</dd>
              <dt>{t('opened')}</dt>
              <dd>
                {m.funnel.opened} ({shares.opened}%)
              </dd>
              <dt>{t('viewed')}</dt>
              <dd>
                {m.funnel.viewed} ({shares.viewed}%)
              </dd>
              <dt>{t('downloaded')}</dt>
              <dd>
                {m.funnel.downloaded} ({shares.downloaded}%)
              </dd>
            </dl>
          );
        }}
      </Loaded>
    </NeedsService>
  );
}

function Publications() {
  const t = useT();
  const { locale } = useKit();
  const list = usePaged(reads.publications());
  return (
    <Loaded read={list.first}>
      {() => (
        <>
          <ul className="qln-list">
            {list.items.map((p) => (
              <li key={p.id} data-status={p.status}>
                <Link to={`/publications/${p.id}`}>{p.galleryTitle}</Link> · {p.status} · {dateOf(p.createdAt, locale)}
              </li>
            ))}
            {list.items.length === 0 && <li>{t('nothingPublished')}</li>}
          </ul>
          <More paged={list} />
        </>
      )}
    </Loaded>
  );
}
