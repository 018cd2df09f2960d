// "/libraries/:libraryId": a library with its albums and its sections; rename
// and add an album.
import { useState } from 'react';
import { useParams } from 'react-router-dom';
import { elementContext, MarkBadge } from '../app/mark_badge';
import { contracts } from '../contracts';
import { paths } from '../paths';
import { reads } from '../reads';
import { Empty, PageHeader } from '../ui';
import { Tabs } from '../controls';
import { Rename, TextForm, Trail } from './common';
import { ErrorNotice, itemsOf, Loaded, useRead, useT, useWrite } from './kit';
import { LibrarySectionView, librarySections, sectionTitles, type LibrarySection } from './library_sections';
import { RecordStatus } from './status';
import { coverOf, ItemCard } from './tiles';

export function Library() {
  const t = useT();
  const { libraryId = '' } = useParams();
  const library = useRead(reads.library(libraryId));
  const albums = useRead(reads.albums(libraryId));
  const write = useWrite(contracts.library);
  const create = useWrite(contracts.album);
  const [tab, setTab] = useState<'albums' | LibrarySection>('albums');
  return (
    <main className="qln-page">
      <Loaded read={library}>
        {(l) => (
          <>
            <PageHeader
              {...elementContext(paths.library(l.id))}
              trail={
                <Trail steps={[['/libraries', t('libraries')]]} />
              }
              title={l.title}
              mark={
                <>
                  <MarkBadge path={paths.library(l.id)} />
                  <RecordStatus word={l.status} />
                </>
              }
              subtitle={`${t('albumCount', { count: l.albumCount })} · ${t('photoCount', { count: l.mediaCount })}`}
              actions={<Rename name="library-rename" path={paths.library(l.id)} revision={l.revision} title={l.title} write={write} />}
            />
            <ErrorNotice error={write.error} />
            <Tabs
              label={t('librarySectionsLabel')}
              tabs={[{ key: 'albums' as const, title: t('albums') }, ...librarySections.map((key) => ({ key, title: t(sectionTitles[key]) }))]}
              current={tab}
              choose={setTab}
            >
              {tab === 'albums' ? (
                <>
                  <div className="qln-toolbar">
                    <TextForm
                      name="album-title"
                      field={t('newAlbumTitle')}
                      action={t('newAlbum')}
                      submit={(title) => create.mutate({ method: 'POST', path: paths.albums(l.id), body: { title } })}
                    />
                  </div>
                  <ErrorNotice error={create.error} />
                  <Loaded read={albums}>
                    {(data) =>
                      itemsOf(data).length === 0 ? (
                        <Empty title={t('noAlbums')} />
                      ) : (
                        <ul className="qln-cards" aria-label={t('albums')}>
                          {itemsOf(data).map((album) => (
                            <ItemCard
                              key={album.id}
                              {...elementContext(paths.album(l.id, album.id))}
                              to={`/libraries/${l.id}/albums/${album.id}`}
                              title={album.title}
                              cover={coverOf(l.id, album)}
                              meta={`${t('galleryCount', { count: album.galleryCount })} · ${t('photoCount', { count: album.mediaCount })}`}
                              footer={
                                <>
                                  <MarkBadge path={paths.album(l.id, album.id)} />
                                  <RecordStatus word={album.status} />
                                </>
                              }
                            />
                          ))}
                        </ul>
                      )
                    }
                  </Loaded>
                </>
              ) : (
                <LibrarySectionView library={l} section={tab} />
              )}
            </Tabs>
          </>
        )}
      </Loaded>
    </main>
  );
}
