// "/libraries/:libraryId": a library with its albums; rename and add an album.
import { Link, useParams } from 'react-router-dom';
import { extend } from '../app/i18n';
import { elementContext, MarkBadge } from '../app/marks';
import { contracts } from '../contracts';
import { paths } from '../paths';
import { LibrarySections } from './library_sections';
import { itemsOf, ReadState, Rename, Section, t, TextForm, useRead, useWrite, WriteError } from './common';

extend({
  en: { albums: 'Albums', newAlbum: 'New album', noAlbums: 'No albums yet.' },
  pl: { albums: 'Albumy', newAlbum: 'Nowy album', noAlbums: 'Nie ma jeszcze albumów.' },
});

export function Library() {
  const { libraryId = '' } = useParams();
  const library = useRead(contracts.library, paths.library(libraryId));
  const albums = useRead(contracts.albums, paths.albums(libraryId));
  const write = useWrite(contracts.library);
  const create = useWrite(contracts.album);
  const l = library.data;
  return (
    <main>
      <ReadState read={library} />
      {l && (
        <>
          <h1 onContextMenu={elementContext(paths.library(l.id))}>
            {l.title} <MarkBadge path={paths.library(l.id)} />
          </h1>
          <Rename name="library-rename" path={paths.library(l.id)} revision={l.revision} title={l.title} write={write} />
          <WriteError error={write.error ?? create.error} />
          <Section title={t('albums')}>
            <TextForm
              name="album-title"
              label={t('newAlbum')}
              submit={(title) => create.mutate({ method: 'POST', path: paths.albums(l.id), body: { title } })}
            />
            <ReadState read={albums} />
            {albums.data && itemsOf(albums.data).length === 0 && <p>{t('noAlbums')}</p>}
            <ul className="qln-list">
              {itemsOf(albums.data).map((album) => (
                <li key={album.id} onContextMenu={elementContext(paths.album(l.id, album.id))}>
                  <Link to={`/libraries/${l.id}/albums/${album.id}`}>{album.title}</Link> <span>{t('photoCount', { count: album.mediaCount })}</span>{' '}
                  <MarkBadge path={paths.album(l.id, album.id)} />
                </li>
              ))}
            </ul>
          </Section>
          <LibrarySections library={l} />
        </>
      )}
    </main>
  );
}
