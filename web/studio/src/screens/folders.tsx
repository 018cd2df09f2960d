// "/folders": the folders on this computer that feed galleries, with their
// state and actions; the gallery screen shows the ones that feed it.
import { useCallback, useState } from 'react';
import { Link } from 'react-router-dom';
import { extend } from '../app/i18n';
import { callLocal, isRecord, local } from '../app/local';
import { t, usePolling } from './common';

extend({
  en: {
    foldersLead: 'Folders on this computer the application follows. Each feeds one gallery: new photos are added by themselves.',
    noFolders: 'No folder is pinned.',
    folderMissing: 'The folder cannot be found.',
    folderGalleryGone: 'Its gallery no longer exists.',
    folderPaused: 'Paused',
    folderCounts: 'sent {sent} · waiting {waiting}',
    folderChanged: { one: '{count} photo changed on this computer', other: '{count} photos changed on this computer' },
    folderGone: { one: '{count} photo removed on this computer', other: '{count} photos removed on this computer' },
    folderRefused: { one: '{count} photo refused', other: '{count} photos refused' },
    folderRefusedNames: {
      one: '{count} photo is left out: its name is not valid text. Rename it to send it.',
      other: '{count} photos are left out: their names are not valid text. Rename them to send them.',
    },
    checkNow: 'Check now',
    pause: 'Pause',
    resume: 'Resume',
    publishChanges: 'Publish changes',
    keepInGallery: 'Keep them in the gallery',
    leaveAsItIs: 'Leave the gallery as it is',
    unpin: 'Unpin — the photos stay',
  },
  pl: {
    foldersLead: 'Foldery na tym komputerze, które aplikacja obserwuje. Każdy zasila jedną galerię: nowe zdjęcia dodają się same.',
    noFolders: 'Żaden folder nie jest przypięty.',
    folderMissing: 'Nie można znaleźć folderu.',
    folderGalleryGone: 'Jego galeria już nie istnieje.',
    folderPaused: 'Wstrzymany',
    folderCounts: 'wysłane {sent} · czekają {waiting}',
    folderChanged: {
      one: '{count} zdjęcie zmienione na tym komputerze',
      few: '{count} zdjęcia zmienione na tym komputerze',
      many: '{count} zdjęć zmienionych na tym komputerze',
      other: '{count} zdjęcia zmienione na tym komputerze',
    },
    folderGone: {
      one: '{count} zdjęcie usunięte z tego komputera',
      few: '{count} zdjęcia usunięte z tego komputera',
      many: '{count} zdjęć usuniętych z tego komputera',
      other: '{count} zdjęcia usunięte z tego komputera',
    },
    folderRefused: { one: '{count} zdjęcie odrzucone', few: '{count} zdjęcia odrzucone', many: '{count} zdjęć odrzuconych', other: '{count} zdjęcia odrzucone' },
    folderRefusedNames: {
      one: '{count} zdjęcie pominięte: jego nazwa nie jest poprawnym tekstem. Zmień ją, aby je wysłać.',
      few: '{count} zdjęcia pominięte: ich nazwy nie są poprawnym tekstem. Zmień je, aby je wysłać.',
      many: '{count} zdjęć pominiętych: ich nazwy nie są poprawnym tekstem. Zmień je, aby je wysłać.',
      other: '{count} zdjęcia pominięte: ich nazwy nie są poprawnym tekstem. Zmień je, aby je wysłać.',
    },
    checkNow: 'Sprawdź teraz',
    pause: 'Wstrzymaj',
    resume: 'Wznów',
    publishChanges: 'Opublikuj zmiany',
    keepInGallery: 'Zostaw je w galerii',
    leaveAsItIs: 'Zostaw galerię bez zmian',
    unpin: 'Odepnij — zdjęcia zostają',
  },
});

export type Folder = {
  id: number;
  name: string;
  path: string;
  libraryId: string;
  albumId: string;
  galleryId: string;
  paused: boolean;
  problem: string | null;
  waiting: number;
  sent: number;
  changed: number;
  gone: number;
  refused: number;
  refusedNames: number;
  galleryTitle: string | null;
};

const num = (v: unknown) => (typeof v === 'number' ? v : 0);

// Records with a numeric id and text library, album and gallery ids are kept.
export function foldersOf(json: unknown): Folder[] {
  if (!isRecord(json) || !Array.isArray(json.folders)) return [];
  return json.folders
    .filter(
      (f): f is Record<string, unknown> =>
        isRecord(f) && typeof f.id === 'number' && typeof f.libraryId === 'string' && typeof f.albumId === 'string' && typeof f.galleryId === 'string',
    )
    .map((f) => ({
      id: f.id as number,
      name: typeof f.name === 'string' ? f.name : '',
      path: typeof f.path === 'string' ? f.path : '',
      libraryId: f.libraryId as string,
      albumId: f.albumId as string,
      galleryId: f.galleryId as string,
      paused: f.paused === true,
      problem: typeof f.problem === 'string' ? f.problem : null,
      waiting: num(f.waiting),
      sent: num(f.sent),
      changed: num(f.changed),
      gone: num(f.gone),
      refused: num(f.refused),
      refusedNames: num(f.refusedNames),
      galleryTitle: typeof f.galleryTitle === 'string' ? f.galleryTitle : null,
    }));
}

// The studio's pinned folders, read every 4 s while shown.
export function useFolders(enabled = true) {
  const [folders, setFolders] = useState<Folder[]>([]);
  const [tick, setTick] = useState(0);
  usePolling(
    async (stopped) => {
      const answer = await callLocal(local.folders);
      if (!stopped() && answer?.status === 200) setFolders(foldersOf(answer.json));
      return 4000;
    },
    [tick],
    enabled,
  );
  return { folders, reread: useCallback(() => setTick((n) => n + 1), []) };
}

export function FolderCard({ folder, reread, showGallery }: { folder: Folder; reread: () => void; showGallery: boolean }) {
  const act = async (path: string, options: { method?: string; json?: unknown } = { method: 'POST' }) => {
    await callLocal(path, options);
    reread();
  };
  return (
    <li className="qln-folder">
      <strong>{folder.name}</strong> <span className="qln-path">{folder.path}</span>
      {showGallery && (
        <>
          {' → '}
          <Link to={`/libraries/${folder.libraryId}/albums/${folder.albumId}/galleries/${folder.galleryId}`}>{folder.galleryTitle ?? folder.galleryId}</Link>
        </>
      )}
      <div>
        {folder.paused && <span className="qln-badge">{t('folderPaused')}</span>} {t('folderCounts', { sent: folder.sent, waiting: folder.waiting })}
      </div>
      {folder.problem === 'missing' && <p role="alert">{t('folderMissing')}</p>}
      {folder.problem === 'gallery-gone' && <p role="alert">{t('folderGalleryGone')}</p>}
      {folder.changed > 0 && <p>{t('folderChanged', { count: folder.changed })}</p>}
      {folder.gone > 0 && <p>{t('folderGone', { count: folder.gone })}</p>}
      {folder.refused > 0 && <p>{t('folderRefused', { count: folder.refused })}</p>}
      {folder.refusedNames > 0 && <p>{t('folderRefusedNames', { count: folder.refusedNames })}</p>}
      <div className="qln-row">
        <button type="button" onClick={() => void act(local.folderAction(folder.id, 'scan'))}>
          {t('checkNow')}
        </button>
        <button type="button" onClick={() => void act(local.folderAction(folder.id, 'pause'), { json: { paused: !folder.paused } })}>
          {folder.paused ? t('resume') : t('pause')}
        </button>
        {folder.changed + folder.gone > 0 && (
          <>
            <button type="button" onClick={() => void act(local.folderAction(folder.id, 'publish'))}>
              {t('publishChanges')}
            </button>
            <button type="button" onClick={() => void act(local.folderAction(folder.id, 'keep'))}>
              {folder.gone > 0 ? t('keepInGallery') : t('leaveAsItIs')}
            </button>
          </>
        )}
        <button type="button" onClick={() => void act(local.folder(folder.id), { method: 'DELETE' })}>
          {t('unpin')}
        </button>
      </div>
    </li>
  );
}

export function Folders() {
  const { folders, reread } = useFolders();
  return (
    <main>
      <h1>{t('folders')}</h1>
      <p className="qln-lead">{t('foldersLead')}</p>
      {folders.length === 0 && <p>{t('noFolders')}</p>}
      <ul className="qln-list">
        {folders.map((folder) => (
          <FolderCard key={folder.id} folder={folder} reread={reread} showGallery />
        ))}
      </ul>
    </main>
  );
}
