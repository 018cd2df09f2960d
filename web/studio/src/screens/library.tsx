// "/libraries/:libraryId": a library with its albums; rename and add an album.
import { Link, useParams } from 'react-router-dom';
import { elementContext, MarkBadge } from '../app/marks';
import { contracts } from '../contracts';
import { paths } from '../paths';
import { reads } from '../reads';
import { LibrarySections } from './library_sections';
import { Rename, Section, TextForm } from './common';
import { ErrorNotice, itemsOf, Loaded, useRead, useT, useWrite } from './kit';

export function Library() {
  const t = useT();
  const { libraryId = '' } = useParams();
  const library = useRead(reads.library(libraryId));
  const albums = useRead(reads.albums(libraryId));
  const write = useWrite(contracts.library);
  const create = useWrite(contracts.album);
  return (
    <main>
      <Loaded read={library}>
        {(l) => (
          <>
            <h1 {...elementContext(paths.library(l.id))}>
              {l.title} <MarkBadge path={paths.library(l.id)} />
            </h1>
            <Rename name="library-rename" path={paths.library(l.id)} revision={l.revision} title={l.title} write={write} />
            <ErrorNotice error={write.error ?? create.error} />
            <Section title={t('albums')}>
              <TextForm
                name="album-title"
                field={t('newAlbumTitle')}
                action={t('newAlbum')}
                submit={(title) => create.mutate({ method: 'POST', path: paths.albums(l.id), body: { title } })}
              />
              <Loaded read={albums}>
                {(data) =>
                  itemsOf(data).length === 0 ? (
                    <p>{t('noAlbums')}</p>
                  ) : (
                    <ul className="qln-list">
                      {itemsOf(data).map((album) => (
                        <li key={album.id} {...elementContext(paths.album(l.id, album.id))}>
                          <Link to={`/libraries/${l.id}/albums/${album.id}`}>{album.title}</Link> <span>{t('photoCount', { count: album.mediaCount })}</span>{' '}
                          <MarkBadge path={paths.album(l.id, album.id)} />
                        </li>
                      ))}
                    </ul>
                  )
                }
              </Loaded>
            </Section>
            <LibrarySections library={l} />
          </>
        )}
      </Loaded>
    </main>
  );
}
