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
import { Button, Empty, PageHeader } from '../ui';
import { Trail } from './common';
import { dateOf, ErrorNotice, Loaded, useKit, useRead, useT, useWrite } from './kit';
import { publicationWord, PublicationStatus } from './status';
import { PhotoThumb, Tile } from './tiles';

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
    <main className="qln-page">
      <Loaded read={publication}>
        {({ publication: p, items }) => {
          const touches = [path, api.publications, paths.gallery(p.libraryId, p.albumId, p.galleryId)];
          const shown = items.filter((item) => item.available !== false);
          return (
            <>
              <PageHeader
                trail={
                  <Trail steps={[['/metrics?tab=publications', t('publications')]]} />
                }
                title={p.galleryTitle}
                mark={<PublicationStatus word={p.status} />}
                subtitle={
                  <span data-status={p.status}>{t('publicationFacts', { status: publicationWord(t, p.status), count: p.mediaCount, date: dateOf(p.updatedAt, locale) })}</span>
                }
                actions={
                  <>
                    <Link className="qln-button qln-button--quiet" to={`/libraries/${p.libraryId}/albums/${p.albumId}/galleries/${p.galleryId}`}>
                      {t('openGallery')}
                    </Link>
                    {actions
                      .filter(([, offered]) => offered(p))
                      .map(([action, , label]) => (
                        <Button
                          key={action}
                          variant={action === 'abandon' ? 'danger' : 'primary'}
                          onClick={() => write.mutate({ method: 'POST', path: `${path}/${action}`, body: { expectedRevision: p.revision }, touches })}
                        >
                          {t(label)}
                        </Button>
                      ))}
                  </>
                }
              />
              <ErrorNotice error={write.error} />
              {shown.length === 0 ? (
                <Empty title={t('noPhotos')} />
              ) : (
                <ul className="qln-grid" aria-label={t('tabPhotos')}>
                  {shown.map((item) => (
                    <Tile
                      key={item.photoUid}
                      picture={
                        <PhotoThumb
                          thumb={api.publicationMedia(p.libraryId, p.albumId, p.galleryId, item.photoUid, true)}
                          original={api.publicationMedia(p.libraryId, p.albumId, p.galleryId, item.photoUid, false)}
                          name={item.fileName}
                        />
                      }
                      name={item.fileName}
                    />
                  ))}
                </ul>
              )}
            </>
          );
        }}
      </Loaded>
    </main>
  );
}
