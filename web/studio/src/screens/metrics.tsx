// Metrics: the recipients' funnel over a chosen range, and the studio's
// publications by state with a list of them.
import { useState } from 'react';
import { Link, useSearchParams } from 'react-router-dom';
import { contracts } from '../contracts';
import { api } from '../paths';
import { dateOf, Loaded, More, NeedsService, useKit, usePaged, useRead, useSay } from './kit';

const ranges = ['7d', '30d', '90d'] as const;
type Range = (typeof ranges)[number];

// Each step of the funnel as a share of the links sent (0 when none were).
export function funnelShares(funnel: { sent: number; opened: number; viewed: number; downloaded: number }) {
  const of = (n: number) => (funnel.sent > 0 ? Math.round((n / funnel.sent) * 100) : 0);
  return { opened: of(funnel.opened), viewed: of(funnel.viewed), downloaded: of(funnel.downloaded) };
}

export function MetricsScreen() {
  const say = useSay();
  const [search, setSearch] = useSearchParams();
  const tab = search.get('tab') === 'publications' ? 'publications' : 'funnel';
  return (
    <main className="qln-screen">
      <h1>{say({ en: 'Metrics', pl: 'Statystyki' })}</h1>
      <nav className="qln-tabs">
        <button type="button" aria-pressed={tab === 'funnel'} onClick={() => setSearch({})}>
          {say({ en: 'Funnel', pl: 'Lejek' })}
        </button>
        <button type="button" aria-pressed={tab === 'publications'} onClick={() => setSearch({ tab: 'publications' })}>
          {say({ en: 'Publications', pl: 'Publikacje' })}
        </button>
      </nav>
      {tab === 'funnel' ? <Funnel /> : <Publications />}
    </main>
  );
}

function Funnel() {
  const say = useSay();
  const [range, setRange] = useState<Range>('30d');
  const metrics = useRead(contracts.metrics, api.metrics(range));
  return (
    <NeedsService>
      <select value={range} onChange={(e) => setRange(e.target.value as Range)}>
        {ranges.map((r) => (
          <option key={r} value={r}>
            {r}
          </option>
        ))}
      </select>
      <Loaded read={metrics}>
        {(m) => {
          const shares = funnelShares(m.funnel);
          return (
            <dl className="qln-numbers">
              <dt>{say({ en: 'Links sent', pl: 'Wysłane linki' })}</dt>
              <dd>{m.funnel.sent}</dd>
              <dt>{say({ en: 'Opened', pl: 'Otwarte' })}</dt>
              <dd>
                {m.funnel.opened} ({shares.opened}%)
              </dd>
              <dt>{say({ en: 'Viewed', pl: 'Obejrzane' })}</dt>
              <dd>
                {m.funnel.viewed} ({shares.viewed}%)
              </dd>
              <dt>{say({ en: 'Downloaded', pl: 'Pobrane' })}</dt>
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
  const say = useSay();
  const { locale } = useKit();
  const list = usePaged(contracts.publications, api.publications);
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
            {list.items.length === 0 && <li>{say({ en: 'Nothing published yet.', pl: 'Nic jeszcze nie opublikowano.' })}</li>}
          </ul>
          <More paged={list} />
        </>
      )}
    </Loaded>
  );
}
