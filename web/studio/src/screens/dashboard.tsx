// "/": what waits on the photographer, and the studio's last seven days.
import { Link } from 'react-router-dom';
import { reads } from '../reads';
import { Section } from './common';
import { dateOf, Loaded, useKit, useRead, useT } from './kit';


const galleryLink = (g: { libraryId: string; albumId: string; galleryId: string }) =>
  `/libraries/${g.libraryId}/albums/${g.albumId}/galleries/${g.galleryId}`;

export function Dashboard() {
  const t = useT();
  const { locale } = useKit();
  const dashboard = useRead(reads.dashboard());
  return (
    <main>
      <h1>{t('dashboard')}</h1>
      <p className="qln-lead">{t('dashboardLead')}</p>
      <Loaded read={dashboard}>
        {(d) => (
        <>
          <Section title={t('needsHand')}>
            {d.needsHand.stuckPublications.length + d.needsHand.expiringLinks.length === 0 && <p>{t('nothingWaits')}</p>}
            <ul>
              {d.needsHand.stuckPublications.map((p) => (
                <li key={p.publicationId}>
                  <Link to={galleryLink(p)}>{t('stuckPublication', { title: p.title })}</Link>
                </li>
              ))}
              {d.needsHand.expiringLinks.map((l) => (
                <li key={l.accessId}>{t('expiringLink', { title: l.title ?? '', at: dateOf(l.expiresAt, locale) })}</li>
              ))}
            </ul>
          </Section>
          <Section title={t('week')}>
            <dl className="qln-numbers">
              {(
                [
                  ['weekNewPhotos', d.week.newPhotos],
                  ['weekLinkOpens', d.week.linkOpens],
                  ['weekDownloads', d.week.downloads],
                  ['weekHearts', d.week.hearts],
                  ['weekComments', d.week.comments],
                ] as const
              ).map(([label, value]) => (
                <div key={label}>
                  <dt>{t(label)}</dt>
                  <dd>{value}</dd>
                </div>
              ))}
            </dl>
          </Section>
          <Section title={t('openQuestions')}>
            <ul>
              {d.openQuestions.map((q) => (
                <li key={q.galleryId}>
                  <Link to={galleryLink(q)}>{t('openQuestion', { title: q.title, count: q.answers })}</Link>
                </li>
              ))}
            </ul>
          </Section>
          <Section title={t('latest')}>
            <ul>
              {d.latest.map((item, index) => (
                <li key={`${item.at}-${index}`}>
                  <Link to={galleryLink(item)}>{item.title}</Link> — {item.who}: {item.text}
                </li>
              ))}
            </ul>
          </Section>
        </>
        )}
      </Loaded>
    </main>
  );
}
