// "/libraries/:libraryId/albums/:albumId/galleries/:galleryId": the photos
// through the program (thumbnails from its cache while offline), trash,
// order, captions and highlights; the photos waiting to be sent; and the
// pinned folders that feed the gallery.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback, useMemo, useState } from 'react';
import { useParams } from 'react-router-dom';
import { galleryFoldersOptions } from '../app/local_lists';
import { elementContext, MarkBadge, useMark } from '../app/mark_badge';
import type { MenuItem } from '../app/menu';
import type { ApiClient } from '../client';
import { contracts, pageOfAny, readable, type Media } from '../contracts';
import { isCursor, paths } from '../paths';
import { mediaListKey, reads } from '../reads';
import { Badge, Button, Empty, Notice, PageHeader } from '../ui';
import { Tabs } from '../controls';
import { Rename, size, TextDialog, Trail } from './common';
import { FolderTile, useFolders } from './folders';
import { galleryTabs, GalleryTabView, type GalleryTab } from './gallery_sections';
import { ErrorNotice, Loaded, useCachedTitle, useKit, useRead, useT, useWrite, type Write } from './kit';
import { PhotoThumb, Tile } from './tiles';
import { useAdding, useUploads, Waiting } from './uploads';

// Every page of the gallery's photos of one status, following the cursors; a
// photo that cannot be read is counted and left out, the others are shown.
async function allMedia(api: ApiClient, l: string, a: string, g: string, status: 'ready' | 'deleted'): Promise<{ items: Media[]; unreadable: number }> {
  const first = paths.mediaPage(l, a, g, status);
  const items: Media[] = [];
  let unreadable = 0;
  let cursor: string | null = null;
  for (let page = 0; page < 500; page += 1) {
    const answer: { items: unknown[]; nextCursor: string | null } = await api.call(pageOfAny, { path: cursor === null ? first : `${first}&cursor=${cursor}` });
    const read = readable(contracts.media, answer.items);
    items.push(...read.items);
    unreadable += read.unreadable;
    if (!isCursor(answer.nextCursor)) break;
    cursor = answer.nextCursor;
  }
  return { items, unreadable };
}

type Tab = 'ready' | 'deleted' | GalleryTab;

export function Gallery() {
  const t = useT();
  const { api, local: call } = useKit();
  const queries = useQueryClient();
  const { libraryId = '', albumId = '', galleryId = '' } = useParams();
  const place = useMemo(() => ({ libraryId, albumId, galleryId }), [libraryId, albumId, galleryId]);
  const path = paths.gallery(libraryId, albumId, galleryId);
  const [tab, setTab] = useState<Tab>('ready');
  // The photos or the trash, whichever was shown last.
  const [status, setStatus] = useState<'ready' | 'deleted'>('ready');
  const choose = (next: Tab) => {
    setTab(next);
    if (next === 'ready' || next === 'deleted') setStatus(next);
  };
  const gallery = useRead(reads.gallery(libraryId, albumId, galleryId));
  const libraryTitle = useCachedTitle(reads.library(libraryId));
  const albumTitle = useCachedTitle(reads.album(libraryId, albumId));
  const photos = useQuery({
    queryKey: mediaListKey(libraryId, albumId, galleryId, status),
    queryFn: () => allMedia(api, libraryId, albumId, galleryId, status),
  });
  const rename = useWrite(contracts.gallery);
  const change = useWrite(contracts.media);
  const mark = useMark(path);
  const reloadMedia = useCallback(() => void queries.invalidateQueries({ queryKey: [paths.media(libraryId, albumId, galleryId)] }), [queries, libraryId, albumId, galleryId]);
  const uploads = useUploads(galleryId, reloadMedia);
  const adding = useAdding(place, uploads.added);
  const feeding = useFolders().filter((f) => f.galleryId === galleryId);
  const fromFolders = useQuery(galleryFoldersOptions(call, galleryId, feeding.length > 0)).data ?? new Set<string>();
  const write = (method: Write['method'], target: string, json: Record<string, unknown>) => change.mutate({ method, path: target, body: json });
  const photosShown = tab === 'ready' || tab === 'deleted';
  return (
    <main className={adding.over ? 'qln-page qln-dropping' : 'qln-page'}>
      <Loaded read={gallery}>
        {(g) => (
          <>
            <PageHeader
              {...elementContext(path)}
              trail={
                <Trail steps={[['/libraries', t('libraries')], [`/libraries/${libraryId}`, libraryTitle ?? t('library')], [`/libraries/${libraryId}/albums/${albumId}`, albumTitle ?? t('album')]]} />
              }
              title={g.title}
              mark={<MarkBadge path={path} />}
              subtitle={`${t('photoCount', { count: g.mediaCount })} · ${size(g.mediaBytes)}`}
              actions={
                <>
                  <Rename name="gallery-rename" path={path} revision={g.revision} title={g.title} write={rename} />
                  <Button variant="primary" onClick={() => void adding.pick()}>
                    {t('addPhotos')}
                  </Button>
                </>
              }
            />
            <ErrorNotice error={rename.error ?? change.error} />
            <Tabs
              label={t('gallerySectionsLabel')}
              tabs={[
                { key: 'ready' as Tab, title: t('tabPhotos') },
                { key: 'deleted' as Tab, title: t('tabTrash') },
                ...galleryTabs.map((key) => ({ key: key as Tab, title: t(key) })),
              ]}
              current={tab}
              choose={choose}
            >
              {photosShown ? (
                <div className="qln-stack">
                  {adding.over && <Notice>{t('dropHere')}</Notice>}
                  {tab === 'ready' && <Waiting items={uploads.items} galleryLocal={mark === 'local'} reread={uploads.reread} />}
                  <Loaded read={photos}>
                    {({ items: list, unreadable }) => (
                      <>
                        {unreadable > 0 && <Notice tone="error">{t('unreadablePhotos', { count: unreadable })}</Notice>}
                        {list.length > 0 ? (
                          <ul className="qln-grid" aria-label={tab === 'ready' ? t('tabPhotos') : t('tabTrash')}>
                            {list.map((m, index) => (
                              <PhotoTile
                                key={m.id}
                                photo={m}
                                at={place}
                                trash={tab === 'deleted'}
                                fromFolder={fromFolders.has(m.id)}
                                // The photo before the one before: where "Move earlier" puts it after.
                                earlier={index === 0 ? undefined : index > 1 ? list[index - 2].id : null}
                                mediaRevision={g.mediaRevision}
                                write={write}
                              />
                            ))}
                          </ul>
                        ) : unreadable > 0 ? null : tab === 'ready' ? (
                          <Empty
                            title={t('noPhotos')}
                            text={t('noPhotosLead')}
                            action={
                              <Button variant="primary" onClick={() => void adding.pick()}>
                                {t('addPhotos')}
                              </Button>
                            }
                          />
                        ) : (
                          <Empty title={t('emptyTrash')} />
                        )}
                      </>
                    )}
                  </Loaded>
                  {tab === 'ready' && feeding.length > 0 && (
                    <section className="qln-stack" aria-label={t('pinnedFolders')}>
                      <h2 className="qln-section-title">{t('pinnedFolders')}</h2>
                      <ul className="qln-grid">
                        {feeding.map((folder) => (
                          <FolderTile key={folder.id} folder={folder} showGallery={false} />
                        ))}
                      </ul>
                    </section>
                  )}
                </div>
              ) : (
                <GalleryTabView gallery={g} tab={tab} />
              )}
            </Tabs>
          </>
        )}
      </Loaded>
    </main>
  );
}

// One photo of the gallery or its trash: the thumbnail that opens the
// original, its name and state, and its actions in the tile's menu.
function PhotoTile({
  photo: m,
  at: { libraryId, albumId, galleryId },
  trash,
  fromFolder,
  earlier,
  mediaRevision,
  write,
}: {
  photo: Media;
  at: { libraryId: string; albumId: string; galleryId: string };
  trash: boolean;
  fromFolder: boolean;
  // Undefined for the first photo, which cannot move earlier.
  earlier: string | null | undefined;
  mediaRevision: number;
  write: (method: Write['method'], target: string, json: Record<string, unknown>) => void;
}) {
  const t = useT();
  const [captioning, setCaptioning] = useState(false);
  const gallery = paths.gallery(libraryId, albumId, galleryId);
  const item = paths.mediaItem(libraryId, albumId, galleryId, m.id);
  const actions: MenuItem[] = trash
    ? [{ key: 'restore', label: t('restore'), run: () => write('POST', `${item}/restore`, { expectedRevision: m.revision }) }]
    : [
        { key: 'caption', label: t('captionAction'), run: () => setCaptioning(true) },
        {
          key: 'highlight',
          label: m.highlighted ? t('unhighlight') : t('highlight'),
          run: () => write('PUT', `${gallery}/highlight`, { source: 'media', subjectId: m.id, highlighted: !m.highlighted }),
        },
        ...(earlier === undefined
          ? []
          : [{ key: 'earlier', label: t('moveEarlier'), run: () => write('POST', `${item}/position`, { expectedRevision: mediaRevision, afterMediaId: earlier }) }]),
        { key: 'trash', label: t('toTrash'), danger: true, run: () => write('DELETE', item, { expectedRevision: m.revision }) },
      ];
  return (
    <Tile
      {...elementContext(gallery)}
      data-media={m.id}
      picture={
        <PhotoThumb
          thumb={paths.mediaContent(libraryId, albumId, galleryId, m.id, m.revision, true)}
          original={paths.mediaContent(libraryId, albumId, galleryId, m.id, m.revision, false)}
          name={m.fileName}
        />
      }
      name={m.fileName}
      corner={m.highlighted ? <Badge tone="info">★ {t('highlighted')}</Badge> : undefined}
      status={
        <>
          <MarkBadge path={gallery} plain />
          {fromFolder && <Badge>{t('fromFolder')}</Badge>}
        </>
      }
      detail={
        <>
          {m.caption && <span className="qln-tile__caption">{m.caption}</span>}
          <TextDialog
            open={captioning}
            label={t('captionOf', { name: m.fileName })}
            heading={m.fileName}
            field={t('captionOf', { name: m.fileName })}
            name="caption"
            value={m.caption ?? ''}
            action={t('caption')}
            close={() => setCaptioning(false)}
            save={(caption) => write('PATCH', item, { expectedRevision: m.revision, caption })}
          />
        </>
      }
      actions={actions}
      actionsLabel={t('actionsFor', { name: m.fileName })}
    />
  );
}

