// "/libraries/:libraryId/albums/:albumId/galleries/:galleryId": the photos
// through the program (thumbnails from its cache while offline), trash,
// order, captions and highlights; the photos waiting to be sent; and the
// pinned folders that feed the gallery.
import { useQuery } from '@tanstack/react-query';
import { useCallback, useMemo, useState } from 'react';
import { useParams } from 'react-router-dom';
import { extend } from '../app/i18n';
import { callLocal, isRecord, local } from '../app/local';
import { elementContext, MarkBadge, useMark } from '../app/marks';
import { api, queries } from '../app/runtime';
import { contracts, pageOfAny, readable, type Media } from '../contracts';
import { isCursor, paths } from '../paths';
import { GallerySections } from './gallery_sections';
import { ReadState, Rename, Section, t, TextForm, usePolling, useRead, useWrite, WriteError } from './common';
import { Photo } from './kit';
import { FolderCard, useFolders } from './folders';
import { useAdding, useUploads, Waiting } from './uploads';

extend({
  en: {
    tabPhotos: 'Photos',
    tabTrash: 'Trash',
    noPhotos: 'No photos yet.',
    emptyTrash: 'The trash is empty.',
    caption: 'Caption',
    highlight: 'Highlight',
    unhighlight: 'Remove the highlight',
    moveEarlier: 'Move earlier',
    toTrash: 'Move to the trash',
    restore: 'Restore',
    fromFolder: 'From a pinned folder',
    pinnedFolders: 'Pinned folders feeding this gallery',
    unreadablePhotos: 'Photos that could not be read: {count}.',
  },
  pl: {
    tabPhotos: 'Zdjęcia',
    tabTrash: 'Kosz',
    noPhotos: 'Nie ma jeszcze zdjęć.',
    emptyTrash: 'Kosz jest pusty.',
    caption: 'Podpis',
    highlight: 'Wyróżnij',
    unhighlight: 'Usuń wyróżnienie',
    moveEarlier: 'Przesuń wcześniej',
    toTrash: 'Przenieś do kosza',
    restore: 'Przywróć',
    fromFolder: 'Z przypiętego folderu',
    pinnedFolders: 'Przypięte foldery zasilające tę galerię',
    unreadablePhotos: 'Zdjęcia, których nie udało się odczytać: {count}.',
  },
});

// Every page of the gallery's photos of one status, following the cursors; a
// photo that cannot be read is counted and left out, the others are shown.
async function allMedia(l: string, a: string, g: string, status: 'ready' | 'deleted'): Promise<{ items: Media[]; unreadable: number }> {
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

// Media ids of the gallery that came from a pinned folder, read every 4 s while one feeds it.
function useFromFolders(galleryId: string, fed: boolean) {
  const [ids, setIds] = useState<Set<string>>(new Set());
  usePolling(
    async (stopped) => {
      const answer = await callLocal(local.foldersOfGallery(galleryId));
      if (!stopped() && answer?.status === 200 && isRecord(answer.json) && isRecord(answer.json.media)) {
        setIds(new Set(Object.values(answer.json.media).flatMap((list) => (Array.isArray(list) ? list.filter((i) => typeof i === 'string') : []))));
      }
      return 4000;
    },
    [galleryId],
    fed,
  );
  return ids;
}

export function Gallery() {
  const { libraryId = '', albumId = '', galleryId = '' } = useParams();
  const place = useMemo(() => ({ libraryId, albumId, galleryId }), [libraryId, albumId, galleryId]);
  const path = paths.gallery(libraryId, albumId, galleryId);
  const [tab, setTab] = useState<'ready' | 'deleted'>('ready');
  const gallery = useRead(contracts.gallery, path);
  const photos = useQuery({
    queryKey: [paths.media(libraryId, albumId, galleryId), tab],
    queryFn: () => allMedia(libraryId, albumId, galleryId, tab),
  });
  const rename = useWrite(contracts.gallery);
  const change = useWrite(contracts.media);
  const mark = useMark(path);
  const reloadMedia = useCallback(() => void queries.invalidateQueries({ queryKey: [paths.media(libraryId, albumId, galleryId)] }), [libraryId, albumId, galleryId]);
  const uploads = useUploads(galleryId, reloadMedia);
  const adding = useAdding(place, uploads.added);
  const { folders, reread } = useFolders();
  const feeding = folders.filter((f) => f.galleryId === galleryId);
  const fromFolders = useFromFolders(galleryId, feeding.length > 0);
  const g = gallery.data;
  const list = photos.data?.items ?? [];
  const unreadable = photos.data?.unreadable ?? 0;
  const write = (method: 'PATCH' | 'POST' | 'PUT' | 'DELETE', target: string, json: Record<string, unknown>) =>
    change.mutate({ method, path: target, body: json });
  return (
    <main className={adding.over ? 'qln-dropping' : undefined}>
      <ReadState read={gallery} />
      {g && (
        <>
          <h1 onContextMenu={elementContext(path)}>
            {g.title} <MarkBadge path={path} />
          </h1>
          <Rename name="gallery-rename" path={path} revision={g.revision} title={g.title} write={rename} />
          <WriteError error={rename.error ?? change.error} />
          <div className="qln-row" role="tablist">
            <button type="button" role="tab" aria-selected={tab === 'ready'} onClick={() => setTab('ready')}>
              {t('tabPhotos')}
            </button>
            <button type="button" role="tab" aria-selected={tab === 'deleted'} onClick={() => setTab('deleted')}>
              {t('tabTrash')}
            </button>
            <button type="button" onClick={() => void adding.pick()}>
              {t('addPhotos')}
            </button>
          </div>
          {adding.over && <p className="qln-drop">{t('dropHere')}</p>}
          <Waiting items={uploads.items} galleryLocal={mark === 'local'} reread={uploads.reread} />
          <ReadState read={photos} />
          {unreadable > 0 && (
            <p className="qln-error" role="alert">
              {t('unreadablePhotos', { count: unreadable })}
            </p>
          )}
          {photos.data && list.length === 0 && unreadable === 0 && <p>{tab === 'ready' ? t('noPhotos') : t('emptyTrash')}</p>}
          <ul className="qln-grid" aria-label={tab === 'ready' ? t('tabPhotos') : t('tabTrash')}>
            {list.map((m, index) => {
              const item = paths.mediaItem(libraryId, albumId, galleryId, m.id);
              return (
                <li key={m.id} className="qln-tile" onContextMenu={elementContext(path)}>
                  <Photo
                    thumb={paths.mediaContent(libraryId, albumId, galleryId, m.id, m.revision, true)}
                    original={paths.mediaContent(libraryId, albumId, galleryId, m.id, m.revision, false)}
                    name={m.fileName}
                  />
                  <span>{m.fileName}</span>
                  {fromFolders.has(m.id) && <span className="qln-badge">{t('fromFolder')}</span>}
                  {tab === 'ready' ? (
                    <>
                      <TextForm key={`${m.id}-${m.revision}`} name="caption" label={t('caption')} initial={m.caption ?? ''} submit={(caption) => write('PATCH', item, { expectedRevision: m.revision, caption })} />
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
          {feeding.length > 0 && (
            <Section title={t('pinnedFolders')}>
              <ul className="qln-list">
                {feeding.map((folder) => (
                  <FolderCard key={folder.id} folder={folder} reread={reread} showGallery={false} />
                ))}
              </ul>
            </Section>
          )}
          <GallerySections gallery={g} />
        </>
      )}
    </main>
  );
}
