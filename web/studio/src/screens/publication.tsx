// One publication of a gallery: what it published and in which state it is;
// one under way or stuck can be abandoned, an abandoned one restored.
import { Link, useParams } from 'react-router-dom';
import { contracts, type Publication } from '../contracts';
import { api, paths } from '../paths';
import { dateOf, ErrorNotice, Loaded, NeedsService, useKit, useRead, useSay, useWrite } from './kit';

export const canAbandon = (p: Pick<Publication, 'status'>) => p.status === 'publishing' || p.status === 'stuck';
export const canRestore = (p: Pick<Publication, 'status'>) => p.status === 'abandoned';

export function PublicationScreen() {
  const { publicationId } = useParams();
  const say = useSay();
  const { locale } = useKit();
  const path = api.publication(publicationId ?? '');
  const publication = useRead(contracts.publication, publicationId ? path : null);
  const write = useWrite(contracts.publication);
  return (
    <main className="qln-screen">
      <p>
        <Link to="/metrics?tab=publications">{say({ en: 'Publications', pl: 'Publikacje' })}</Link>
      </p>
      <NeedsService>
        <Loaded read={publication}>
          {(p) => {
            const touches = [path, api.publications, paths.gallery(p.libraryId, p.albumId, p.galleryId)];
            return (
              <>
                <h1>{p.galleryTitle}</h1>
                <p data-status={p.status}>
                  {p.status} · {p.mediaCount} {say({ en: 'photos', pl: 'zdjęć' })} · {dateOf(p.updatedAt, locale)}
                </p>
                <p>
                  <Link to={`/libraries/${p.libraryId}/albums/${p.albumId}/galleries/${p.galleryId}`}>
                    {say({ en: 'Open the gallery', pl: 'Otwórz galerię' })}
                  </Link>
                </p>
                {canAbandon(p) && (
                  <button
                    type="button"
                    onClick={() => write.mutate({ method: 'POST', path: `${path}/abandon`, body: { expectedRevision: p.revision }, touches })}
                  >
                    {say({ en: 'Abandon', pl: 'Porzuć' })}
                  </button>
                )}
                {canRestore(p) && (
                  <button
                    type="button"
                    onClick={() => write.mutate({ method: 'POST', path: `${path}/restore`, body: { expectedRevision: p.revision }, touches })}
                  >
                    {say({ en: 'Restore', pl: 'Przywróć' })}
                  </button>
                )}
                <ErrorNotice error={write.error} />
              </>
            );
          }}
        </Loaded>
      </NeedsService>
    </main>
  );
}
