// "/folders": the folders on this computer that feed galleries, with their
// state and actions; the gallery screen shows the ones that feed it.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { Link } from 'react-router-dom';
import { foldersOptions, local, type Folder, type LocalOptions } from '../app/local';
import { useKit, useT } from './kit';

export type { Folder };

// The studio's pinned folders, read every 4 s while shown.
export function useFolders() {
  const { local: call } = useKit();
  const folders = useQuery(foldersOptions(call));
  return folders.data ?? [];
}

export function FolderCard({ folder, showGallery }: { folder: Folder; showGallery: boolean }) {
  const { local: call } = useKit();
  const t = useT();
  const queries = useQueryClient();
  // After an action the folder list and the gallery's upload list are read again.
  const act = async (path: string, options: LocalOptions = { method: 'POST' }) => {
    await call(path, options);
    await Promise.all([
      queries.invalidateQueries({ queryKey: [local.folders] }),
      queries.invalidateQueries({ queryKey: [local.uploadsOfGallery(folder.galleryId)] }),
    ]);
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
  const t = useT();
  const folders = useFolders();
  return (
    <main>
      <h1>{t('folders')}</h1>
      <p className="qln-lead">{t('foldersLead')}</p>
      {folders.length === 0 && <p>{t('noFolders')}</p>}
      <ul className="qln-list">
        {folders.map((folder) => (
          <FolderCard key={folder.id} folder={folder} showGallery />
        ))}
      </ul>
    </main>
  );
}
