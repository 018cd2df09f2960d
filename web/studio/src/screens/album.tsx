// "/libraries/:libraryId/albums/:albumId": an album with its galleries;
// rename, add a gallery, and on this computer "Import a folder" and "Pin a
// folder": a gallery named after the chosen folder is created (composed
// locally when the program keeps it), then the folder's photos go into it
// once, or the folder keeps feeding it.
import { useQueryClient, type QueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { useNavigate, useParams } from 'react-router-dom';
import { local, ok } from '../app/local';
import { elementContext, MarkBadge } from '../app/mark_badge';
import { contracts } from '../contracts';
import { paths } from '../paths';
import { reads } from '../reads';
import type { T } from '../texts';
import { Button, Empty, Notice, PageHeader } from '../ui';
import { Checkbox, Tabs } from '../controls';
import { albumSections, albumSectionTitles, AlbumSectionView, GalleryMoves, type AlbumSection } from './album_sections';
import { Rename, size, TextForm, Trail } from './common';
import { ErrorNotice, itemsOf, Loaded, sendWrite, useCachedTitle, useKit, useRead, useT, useWrite, type Kit } from './kit';
import { RecordStatus } from './status';
import { coverOf, ItemCard } from './tiles';

type Outcome = { text: string; alert: boolean } | null;

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

// Chooses a folder, creates its gallery and imports or pins it.
export async function addFolder(
  kit: Pick<Kit, 'api' | 'local' | 'newKey'>,
  queries: QueryClient,
  t: T,
  libraryId: string,
  albumId: string,
  how: 'import' | 'pin',
  recursive: boolean,
): Promise<{ outcome: Outcome; galleryId?: string }> {
  const chosen = await kit.local(local.chooseFolder, { json: { recursive } });
  if (!ok(chosen) || !isRecord(chosen!.json)) return { outcome: { text: t('folderFailed'), alert: true } };
  const folder = chosen!.json;
  if (folder.cancelled === true) return { outcome: null };
  if (typeof folder.ticket !== 'string' || typeof folder.name !== 'string') return { outcome: { text: t('folderFailed'), alert: true } };
  if (how === 'pin' && folder.pinned === true) return { outcome: { text: t('folderAlreadyPinned'), alert: true } };
  let galleryId: string;
  try {
    const gallery = await sendWrite(kit, contracts.gallery, {
      method: 'POST',
      path: paths.galleries(libraryId, albumId),
      body: { title: folder.name },
    });
    galleryId = gallery.id;
  } catch {
    return { outcome: { text: t('folderFailed'), alert: true } };
  }
  const target = { ticket: folder.ticket, libraryId, albumId, galleryId };
  const answer = await kit.local(how === 'import' ? local.commit : local.pin, { json: target });
  void queries.invalidateQueries();
  if (how === 'pin' && answer?.status === 409) return { outcome: { text: t('folderAlreadyPinned'), alert: true }, galleryId };
  if (!ok(answer)) return { outcome: { text: t('folderFailed'), alert: true }, galleryId };
  const count = typeof folder.count === 'number' ? folder.count : 0;
  return {
    outcome: { text: how === 'import' ? t('folderImported', { name: folder.name, count }) : t('folderPinned', { name: folder.name }), alert: false },
    galleryId,
  };
}

export function Album() {
  const t = useT();
  const kit = useKit();
  const queries = useQueryClient();
  const { libraryId = '', albumId = '' } = useParams();
  const navigate = useNavigate();
  const album = useRead(reads.album(libraryId, albumId));
  const galleries = useRead(reads.galleries(libraryId, albumId));
  const libraryTitle = useCachedTitle(reads.library(libraryId));
  const write = useWrite(contracts.album);
  const create = useWrite(contracts.gallery);
  const [recursive, setRecursive] = useState(false);
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<Outcome>(null);
  const [tab, setTab] = useState<'galleries' | AlbumSection>('galleries');
  const folder = async (how: 'import' | 'pin') => {
    setBusy(true);
    setOutcome(null);
    const done = await addFolder(kit, queries, t, libraryId, albumId, how, recursive);
    setBusy(false);
    setOutcome(done.outcome);
    if (done.galleryId && done.outcome && !done.outcome.alert) navigate(`/libraries/${libraryId}/albums/${albumId}/galleries/${done.galleryId}`);
  };
  return (
    <main className="qln-page">
      <Loaded read={album}>
        {(a) => (
          <>
            <PageHeader
              {...elementContext(paths.album(libraryId, a.id))}
              trail={
                <Trail steps={[['/libraries', t('libraries')], [`/libraries/${libraryId}`, libraryTitle ?? t('library')]]} />
              }
              title={a.title}
              mark={
                <>
                  <MarkBadge path={paths.album(libraryId, a.id)} />
                  <RecordStatus word={a.status} />
                </>
              }
              subtitle={`${t('galleryCount', { count: a.galleryCount })} · ${t('photoCount', { count: a.mediaCount })} · ${size(a.mediaBytes)}`}
              actions={<Rename name="album-rename" path={paths.album(libraryId, a.id)} revision={a.revision} title={a.title} write={write} />}
            />
            <ErrorNotice error={write.error} />
            <Tabs
              label={t('albumSectionsLabel')}
              tabs={[{ key: 'galleries' as const, title: t('galleries') }, ...albumSections.map((key) => ({ key, title: t(albumSectionTitles[key]) }))]}
              current={tab}
              choose={setTab}
            >
              {tab === 'galleries' ? (
                <>
                  <div className="qln-toolbar">
                    <TextForm
                      name="gallery-title"
                      field={t('newGalleryTitle')}
                      action={t('newGallery')}
                      submit={(title) => create.mutate({ method: 'POST', path: paths.galleries(libraryId, a.id), body: { title } })}
                    />
                    <div className="qln-toolbar__group">
                      <Button disabled={busy} onClick={() => void folder('import')}>
                        {t('importFolder')}
                      </Button>
                      <Button disabled={busy} onClick={() => void folder('pin')}>
                        {t('pinFolder')}
                      </Button>
                      <Checkbox label={t('withSubfolders')} checked={recursive} onChange={(e) => setRecursive(e.target.checked)} />
                    </div>
                  </div>
                  <ErrorNotice error={create.error} />
                  {busy && <Notice>{t('folderBusy')}</Notice>}
                  {outcome && <Notice tone={outcome.alert ? 'error' : 'info'}>{outcome.text}</Notice>}
                  <Loaded read={galleries}>
                    {(data) =>
                      itemsOf(data).length === 0 ? (
                        <Empty title={t('noGalleriesYet')} text={t('noGalleriesLead')} />
                      ) : (
                        <ul className="qln-cards" aria-label={t('galleries')}>
                          {itemsOf(data).map((gallery, _, list) => (
                            <ItemCard
                              key={gallery.id}
                              {...elementContext(paths.gallery(libraryId, a.id, gallery.id))}
                              to={`/libraries/${libraryId}/albums/${a.id}/galleries/${gallery.id}`}
                              title={gallery.title}
                              cover={coverOf(libraryId, gallery)}
                              meta={t('photoCount', { count: gallery.mediaCount })}
                              footer={
                                <>
                                  <MarkBadge path={paths.gallery(libraryId, a.id, gallery.id)} />
                                  <span className="qln-item__moves">
                                    <GalleryMoves album={a} order={list.map((g) => g.id)} gallery={gallery.id} title={gallery.title} />
                                  </span>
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
                <AlbumSectionView album={a} section={tab} />
              )}
            </Tabs>
          </>
        )}
      </Loaded>
    </main>
  );
}
