// "/": what waits on the photographer, and the studio's last seven days.
import { Link } from 'react-router-dom';
import { extend } from '../app/i18n';
import { contracts } from '../contracts';
import { paths } from '../paths';
import { ReadState, Section, t, useRead } from './common';

extend({
  en: {
    dashboardLead: 'What waits on you, and the last seven days across the whole studio.',
    needsHand: 'Needs a hand',
    stuckPublication: 'Publication stuck: {title}',
    expiringLink: 'Link expires {at}: {title}',
    nothingWaits: 'Nothing waits on you.',
    week: 'The last seven days',
    weekNewPhotos: 'New photos',
    weekLinkOpens: 'Link opens',
    weekDownloads: 'Downloads',
    weekHearts: 'Hearts',
    weekComments: 'Comments',
    openQuestions: 'Open questions',
    openQuestion: { one: '{title}: {count} answer', other: '{title}: {count} answers' },
    latest: 'Latest answers and comments',
  },
  pl: {
    dashboardLead: 'Co na ciebie czeka i ostatnie siedem dni w całym studiu.',
    needsHand: 'Wymaga uwagi',
    stuckPublication: 'Publikacja utknęła: {title}',
    expiringLink: 'Link wygasa {at}: {title}',
    nothingWaits: 'Nic na ciebie nie czeka.',
    week: 'Ostatnie siedem dni',
    weekNewPhotos: 'Nowe zdjęcia',
    weekLinkOpens: 'Otwarcia linków',
    weekDownloads: 'Pobrania',
    weekHearts: 'Serca',
    weekComments: 'Komentarze',
    openQuestions: 'Otwarte pytania',
    openQuestion: { one: '{title}: {count} odpowiedź', few: '{title}: {count} odpowiedzi', many: '{title}: {count} odpowiedzi', other: '{title}: {count} odpowiedzi' },
    latest: 'Najnowsze odpowiedzi i komentarze',
  },
});

const galleryLink = (g: { libraryId: string; albumId: string; galleryId: string }) =>
  `/libraries/${g.libraryId}/albums/${g.albumId}/galleries/${g.galleryId}`;

export function Dashboard() {
  const dashboard = useRead(contracts.dashboard, paths.dashboard);
  const d = dashboard.data;
  return (
    <main>
      <h1>{t('dashboard')}</h1>
      <p className="qln-lead">{t('dashboardLead')}</p>
      <ReadState read={dashboard} />
      {d && (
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
                <li key={l.accessId}>{t('expiringLink', { title: l.title ?? '', at: l.expiresAt.slice(0, 10) })}</li>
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
    </main>
  );
}
