// "/": what waits on the photographer, and the studio's last seven days.
import { Link } from 'react-router-dom';
import { frameReads as reads } from '../frame_reads';
import { Badge, Card, Empty, ListRow, PageHeader, Stat } from '../ui';
import { dateOf, Loaded, useKit, useRead, useT } from './kit_core';

const galleryLink = (g: { libraryId: string; albumId: string; galleryId: string }) =>
  `/libraries/${g.libraryId}/albums/${g.albumId}/galleries/${g.galleryId}`;

// The week's numbers, each with the words its count takes ("1 heart", "5 serc").
const week: [keyof Week, 'weekNewPhotos' | 'weekLinkOpens' | 'weekDownloads' | 'weekHearts' | 'weekComments'][] = [
  ['newPhotos', 'weekNewPhotos'],
  ['linkOpens', 'weekLinkOpens'],
  ['downloads', 'weekDownloads'],
  ['hearts', 'weekHearts'],
  ['comments', 'weekComments'],
];
type Week = { newPhotos: number; linkOpens: number; downloads: number; hearts: number; comments: number };

export function Dashboard() {
  const t = useT();
  const { locale } = useKit();
  const dashboard = useRead(reads.dashboard());
  const number = new Intl.NumberFormat(locale === 'pl' ? 'pl-PL' : 'en-GB');
  return (
    <main className="qln-page">
      <PageHeader title={t('dashboard')} subtitle={t('dashboardLead')} />
      <Loaded read={dashboard}>
        {(d) => (
          <div className="qln-stack">
            <section className="qln-stack" aria-labelledby="week">
              <h2 id="week" className="qln-section-title">
                {t('week')}
              </h2>
              <dl className="qln-stats">
                {week.map(([name, words]) => (
                  <Stat key={name} value={number.format(d.week[name])} label={t(words, { count: d.week[name] })} />
                ))}
              </dl>
            </section>
            <div className="qln-columns">
              <Card title={t('needsHand')}>
                {d.needsHand.stuckPublications.length + d.needsHand.expiringLinks.length === 0 ? (
                  <Empty title={t('nothingWaits')} />
                ) : (
                  <ul className="qln-list">
                    {d.needsHand.stuckPublications.map((p) => (
                      <ListRow
                        key={p.publicationId}
                        title={<Link to={galleryLink(p)}>{t('stuckPublication', { title: p.title })}</Link>}
                        badges={<Badge tone="danger">{t('publicationStuck')}</Badge>}
                      />
                    ))}
                    {d.needsHand.expiringLinks.map((l) => (
                      <ListRow key={l.accessId} title={t('expiringLink', { title: l.title ?? '', at: dateOf(l.expiresAt, locale) })} badges={<Badge tone="warning">{t('expiresSoon')}</Badge>} />
                    ))}
                  </ul>
                )}
              </Card>
              <Card title={t('openQuestions')}>
                {d.openQuestions.length === 0 ? (
                  <Empty title={t('noOpenQuestions')} />
                ) : (
                  <ul className="qln-list">
                    {d.openQuestions.map((q) => (
                      <ListRow key={q.galleryId} title={<Link to={galleryLink(q)}>{t('openQuestion', { title: q.title, count: q.answers })}</Link>} />
                    ))}
                  </ul>
                )}
              </Card>
            </div>
            <Card title={t('latest')}>
              {d.latest.length === 0 ? (
                <Empty title={t('nothingYet')} />
              ) : (
                <ul className="qln-list">
                  {d.latest.map((item, index) => (
                    <ListRow key={`${item.at}-${index}`} title={<Link to={galleryLink(item)}>{item.title}</Link>} meta={`${item.who} · ${dateOf(item.at, locale)}`}>
                      <span className="qln-list-row__text">{item.text}</span>
                    </ListRow>
                  ))}
                </ul>
              )}
            </Card>
          </div>
        )}
      </Loaded>
    </main>
  );
}
