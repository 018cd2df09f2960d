// "/libraries/:libraryId/albums/:albumId/galleries/:galleryId": the photos
// through the program (thumbnails from its cache while offline), trash,
// order, captions and highlights; the photos waiting to be sent; and the
// pinned folders that feed the gallery.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback, useMemo, useState } from 'react';
import { useParams } from 'react-router-dom';
import { galleryFoldersOptions } from '../app/local';
import { elementContext, MarkBadge, useMark } from '../app/marks';
import type { ApiClient } from '../client';
import { contracts, pageOfAny, readable, type Media } from '../contracts';
import { isCursor, paths } from '../paths';
import { mediaListKey, reads } from '../reads';
import { GallerySections } from './gallery_sections';
import { Rename, Section, TextForm } from './common';
import { ErrorNotice, Loaded, Photo, useKit, useRead, useT, useWrite } from './kit';
import { FolderCard, useFolders } from './folders';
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

export function Gallery() {
  const t = useT();
  const { api, local: call } = useKit();
  const queries = useQueryClient();
  const { libraryId = '', albumId = '', galleryId = '' } = useParams();
  const place = useMemo(() => ({ libraryId, albumId, galleryId }), [libraryId, albumId, galleryId]);
  const path = paths.gallery(libraryId, albumId, galleryId);
  const [tab, setTab] = useState<'ready' | 'deleted'>('ready');
  const gallery = useRead(reads.gallery(libraryId, albumId, galleryId));
  const photos = useQuery({
    queryKey: mediaListKey(libraryId, albumId, galleryId, tab),
    queryFn: () => allMedia(api, libraryId, albumId, galleryId, tab),
  });
  const rename = useWrite(contracts.gallery);
  const change = useWrite(contracts.media);
  const mark = useMark(path);
  const reloadMedia = useCallback(() => void queries.invalidateQueries({ queryKey: [paths.media(libraryId, albumId, galleryId)] }), [queries, libraryId, albumId, galleryId]);
  const uploads = useUploads(galleryId, reloadMedia);
  const adding = useAdding(place, uploads.added);
  const feeding = useFolders().filter((f) => f.galleryId === galleryId);
  const fromFolders = useQuery(galleryFoldersOptions(call, galleryId, feeding.length > 0)).data ?? new Set<string>();
  const write = (method: 'PATCH' | 'POST' | 'PUT' | 'DELETE', target: string, json: Record<string, unknown>) =>
    change.mutate({ method, path: target, body: json });
  return (
    <main className={adding.over ? 'qln-dropping' : undefined}>
      <Loaded read={gallery}>
        {(g) => (
          <>
            <h1 {...elementContext(path)}>
              {g.title} <MarkBadge path={path} />
            </h1>
            <Rename name="gallery-rename" path={path} revision={g.revision} title={g.title} write={rename} />
            <ErrorNotice error={rename.error ?? change.error} />
            <div className="qln-row">
              <nav className="qln-tabs">
                <button type="button" aria-pressed={tab === 'ready'} onClick={() => setTab('ready')}>
                  {t('tabPhotos')}
                </button>
                <button type="button" aria-pressed={tab === 'deleted'} onClick={() => setTab('deleted')}>
                  {t('tabTrash')}
                </button>
              </nav>
              <button type="button" onClick={() => void adding.pick()}>
                {t('addPhotos')}
              </button>
            </div>
            {adding.over && <p className="qln-drop">{t('dropHere')}</p>}
            <Waiting items={uploads.items} galleryLocal={mark === 'local'} reread={uploads.reread} />
            <Loaded read={photos}>
              {({ items: list, unreadable }) => (
                <>
                  {unreadable > 0 && (
                    <p className="qln-error" role="alert">
                      {t('unreadablePhotos', { count: unreadable })}
                    </p>
                  )}
                  {list.length === 0 && unreadable === 0 && <p>{tab === 'ready' ? t('noPhotos') : t('emptyTrash')}</p>}
                  {list.length > 0 && (
                  <ul className="qln-grid" aria-label={tab === 'ready' ? t('tabPhotos') : t('tabTrash')}>
                    {list.map((m, index) => {
                      const item = paths.mediaItem(libraryId, albumId, galleryId, m.id);
                      return (
                        <li key={m.id} className="qln-tile" {...elementContext(path)}>
                          <Photo
                            thumb={paths.mediaContent(libraryId, albumId, galleryId, m.id, m.revision, true)}
                            original={paths.mediaContent(libraryId, albumId, galleryId, m.id, m.revision, false)}
                            name={m.fileName}
                          />
                          <span>{m.fileName}</span>
                          {fromFolders.has(m.id) && <span className="qln-badge">{t('fromFolder')}</span>}
                          {tab === 'ready' ? (
                            <>
                              <TextForm
                                key={`${m.id}-${m.revision}`}
                                name="caption"
                                field={t('captionOf', { name: m.fileName })}
                                action={t('caption')}
                                initial={m.caption ?? ''}
                                submit={(caption) => write('PATCH', item, { expectedRevision: m.revision, caption })}
                              />
                              <button type="button" onClick={() => write('PUT', `${path}/highlight`, { source: 'media', subjectId: m.id, highlighted: !m.highlighted })}>
                                {m.highlighted ? t('unhighlight') : t('highlight')}
                              </button>
                              {index > 0 && (
                                <button
                                  type="button"
                                  onClick={() => write('POST', `${item}/position`, { expectedRevision: g.mediaRevision, afterMediaId: index > 1 ? list[index - 2].id : null })}
                                >
                                  {t('moveEarlier')}
                                </button>
                              )}
                              <button type="button" onClick={() => write('DELETE', item, { expectedRevision: m.revision })}>
                                {t('toTrash')}
                              </button>
                            </>
                          ) : (
                            <button type="button" onClick={() => write('POST', `${item}/restore`, { expectedRevision: m.revision })}>
                              {t('restore')}
                            </button>
                          )}
                        </li>
                      );
                    })}
                  </ul>
                  )}
                </>
              )}
            </Loaded>
            {feeding.length > 0 && (
              <Section title={t('pinnedFolders')}>
                <ul className="qln-list">
                  {feeding.map((folder) => (
                    <FolderCard key={folder.id} folder={folder} showGallery={false} />
                  ))}
                </ul>
              </Section>
            )}
            <GallerySections gallery={g} />
          </>
        )}
      </Loaded>
    </main>
  );
}
