// "/libraries/:libraryId/albums/:albumId": an album with its galleries;
// rename, add a gallery, and on this computer "Import a folder" and "Pin a
// folder": a gallery named after the chosen folder is created (composed
// locally when the program keeps it), then the folder's photos go into it
// once, or the folder keeps feeding it.
import { useState } from 'react';
import { Link, useNavigate, useParams } from 'react-router-dom';
import { extend } from '../app/i18n';
import { callLocal, isRecord, local, ok } from '../app/local';
import { elementContext, MarkBadge } from '../app/marks';
import { api, queries } from '../app/runtime';
import { contracts } from '../contracts';
import { paths } from '../paths';
import { AlbumSections, GalleryMoves } from './album_sections';
import { itemsOf, ReadState, Rename, Section, t, TextForm, useRead, useWrite, WriteError } from './common';
import { sendWrite } from './kit';

extend({
  en: {
    galleries: 'Galleries',
    newGallery: 'New gallery',
    noGalleries: 'No galleries yet.',
    importFolder: 'Import a folder',
    pinFolder: 'Pin a folder',
    withSubfolders: 'Include sub-folders',
    folderBusy: 'Choosing a folder…',
    folderAlreadyPinned: 'This folder already feeds a gallery.',
    folderFailed: 'The folder could not be added.',
    folderImported: { one: '“{name}”: {count} photo queued.', other: '“{name}”: {count} photos queued.' },
    folderPinned: '“{name}” now feeds its gallery.',
  },
  pl: {
    galleries: 'Galerie',
    newGallery: 'Nowa galeria',
    noGalleries: 'Nie ma jeszcze galerii.',
    importFolder: 'Importuj folder',
    pinFolder: 'Przypnij folder',
    withSubfolders: 'Z podfolderami',
    folderBusy: 'Wybieranie folderu…',
    folderAlreadyPinned: 'Ten folder zasila już galerię.',
    folderFailed: 'Nie udało się dodać folderu.',
    folderImported: {
      one: '„{name}”: {count} zdjęcie w kolejce.',
      few: '„{name}”: {count} zdjęcia w kolejce.',
      many: '„{name}”: {count} zdjęć w kolejce.',
      other: '„{name}”: {count} zdjęcia w kolejce.',
    },
    folderPinned: '„{name}” zasila teraz swoją galerię.',
  },
});

type Outcome = { text: string; alert: boolean } | null;

// Chooses a folder, creates its gallery and imports or pins it.
export async function addFolder(libraryId: string, albumId: string, how: 'import' | 'pin', recursive: boolean): Promise<{ outcome: Outcome; galleryId?: string }> {
  const chosen = await callLocal(local.chooseFolder, { json: { recursive } });
  if (!ok(chosen) || !isRecord(chosen!.json)) return { outcome: { text: t('folderFailed'), alert: true } };
  const folder = chosen!.json;
  if (folder.cancelled === true) return { outcome: null };
  if (typeof folder.ticket !== 'string' || typeof folder.name !== 'string') return { outcome: { text: t('folderFailed'), alert: true } };
  if (how === 'pin' && folder.pinned === true) return { outcome: { text: t('folderAlreadyPinned'), alert: true } };
  let galleryId: string;
  try {
    const gallery = await sendWrite({ api }, contracts.gallery, {
      method: 'POST',
      path: paths.galleries(libraryId, albumId),
      body: { title: folder.name },
    });
    galleryId = gallery.id;
  } catch {
    return { outcome: { text: t('folderFailed'), alert: true } };
  }
  const target = { ticket: folder.ticket, libraryId, albumId, galleryId };
  const answer = await callLocal(how === 'import' ? local.commit : local.pin, { json: target });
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
  const { libraryId = '', albumId = '' } = useParams();
  const navigate = useNavigate();
  const album = useRead(contracts.album, paths.album(libraryId, albumId));
  const galleries = useRead(contracts.galleries, paths.galleries(libraryId, albumId));
  const write = useWrite(contracts.album);
  const create = useWrite(contracts.gallery);
  const [recursive, setRecursive] = useState(false);
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<Outcome>(null);
  const a = album.data;
  const folder = async (how: 'import' | 'pin') => {
    setBusy(true);
    setOutcome(null);
    const done = await addFolder(libraryId, albumId, how, recursive);
    setBusy(false);
    setOutcome(done.outcome);
    if (done.galleryId && done.outcome && !done.outcome.alert) navigate(`/libraries/${libraryId}/albums/${albumId}/galleries/${done.galleryId}`);
  };
  return (
    <main>
      <ReadState read={album} />
      {a && (
        <>
          <h1 onContextMenu={elementContext(paths.album(libraryId, a.id))}>
            {a.title} <MarkBadge path={paths.album(libraryId, a.id)} />
          </h1>
          <Rename name="album-rename" path={paths.album(libraryId, a.id)} revision={a.revision} title={a.title} write={write} />
          <WriteError error={write.error ?? create.error} />
          <Section title={t('galleries')}>
            <TextForm
              name="gallery-title"
              label={t('newGallery')}
              submit={(title) =>
                create.mutate({ method: 'POST', path: paths.galleries(libraryId, a.id), body: { title } })
              }
            />
            <div className="qln-row">
              <button type="button" disabled={busy} onClick={() => void folder('import')}>
                {t('importFolder')}
              </button>
              <button type="button" disabled={busy} onClick={() => void folder('pin')}>
                {t('pinFolder')}
              </button>
              <label>
                <input type="checkbox" checked={recursive} onChange={(e) => setRecursive(e.target.checked)} /> {t('withSubfolders')}
              </label>
            </div>
            {busy && <p>{t('folderBusy')}</p>}
            {outcome && <p role={outcome.alert ? 'alert' : 'status'}>{outcome.text}</p>}
            <ReadState read={galleries} />
            {galleries.data && itemsOf(galleries.data).length === 0 && <p>{t('noGalleries')}</p>}
            <ul className="qln-list">
              {itemsOf(galleries.data).map((gallery, _, list) => (
                <li key={gallery.id} onContextMenu={elementContext(paths.gallery(libraryId, a.id, gallery.id))}>
                  <Link to={`/libraries/${libraryId}/albums/${a.id}/galleries/${gallery.id}`}>{gallery.title}</Link>{' '}
                  <span>{t('photoCount', { count: gallery.mediaCount })}</span> <MarkBadge path={paths.gallery(libraryId, a.id, gallery.id)} />{' '}
                  <GalleryMoves album={a} order={list.map((g) => g.id)} gallery={gallery.id} />
                </li>
              ))}
            </ul>
          </Section>
          <AlbumSections album={a} />
        </>
      )}
    </main>
  );
}
