// One publication of a gallery: what it published (its photos, as the
// recipients got them) and in which state it is; one under way or stuck can be
// abandoned, an abandoned one restored. Offline it shows the copy this
// computer keeps of the publication recipients see now; abandoning and
// restoring need the service.
import { Link, useParams } from 'react-router-dom';
import { contracts, type Publication } from '../contracts';
import { api, paths } from '../paths';
import { reads } from '../reads';
import type { PlainKey } from '../texts';
import { dateOf, ErrorNotice, Loaded, Photo, useKit, useRead, useT, useWrite } from './kit';

export const canAbandon = (p: Pick<Publication, 'status'>) => p.status === 'publishing' || p.status === 'stuck';
export const canRestore = (p: Pick<Publication, 'status'>) => p.status === 'abandoned';

// What can be done with a publication, where the service takes it.
const actions: ['abandon' | 'restore', (p: Pick<Publication, 'status'>) => boolean, PlainKey][] = [
  ['abandon', canAbandon, 'abandon'],
  ['restore', canRestore, 'restore'],
];

export function PublicationScreen() {
  const { publicationId } = useParams();
  const t = useT();
  const { locale } = useKit();
  const path = api.publication(publicationId ?? '');
  const publication = useRead(publicationId ? reads.publication(publicationId) : null);
  const write = useWrite(contracts.publication);
  return (
    <main className="qln-screen">
      <p>
        <Link to="/metrics?tab=publications">{t('publications')}</Link>
      </p>
      <Loaded read={publication}>
        {({ publication: p, items }) => {
          const touches = [path, api.publications, paths.gallery(p.libraryId, p.albumId, p.galleryId)];
          return (
            <>
              <h1>{p.galleryTitle}</h1>
              <p data-status={p.status}>
                {t('publicationFacts', { status: p.status, count: p.mediaCount, date: dateOf(p.updatedAt, locale) })}
              </p>
              <p>
                <Link to={`/libraries/${p.libraryId}/albums/${p.albumId}/galleries/${p.galleryId}`}>
                  {t('openGallery')}
                </Link>
              </p>
              {actions
                .filter(([, offered]) => offered(p))
                .map(([action, , label]) => (
                  <button
                    key={action}
                    type="button"
                    onClick={() => write.mutate({ method: 'POST', path: `${path}/${action}`, body: { expectedRevision: p.revision }, touches })}
                  >
                    {t(label)}
                  </button>
                ))}
              <ErrorNotice error={write.error} />
              <ul className="qln-grid">
                {items
                  .filter((item) => item.available !== false)
                  .map((item) => (
                    <li key={item.photoUid} className="qln-tile">
                      <Photo
                        thumb={api.publicationMedia(p.libraryId, p.albumId, p.galleryId, item.photoUid, true)}
                        original={api.publicationMedia(p.libraryId, p.albumId, p.galleryId, item.photoUid, false)}
                        name={item.fileName}
                      />
                    </li>
                  ))}
              </ul>
            </>
          );
        }}
      </Loaded>
    </main>
  );
}
