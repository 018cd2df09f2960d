// "/folders": the folders on this computer that feed galleries, with their
// state and actions; the gallery screen shows the ones that feed it.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { Link } from 'react-router-dom';
import { local, type LocalOptions } from '../app/local';
import { foldersOptions, type Folder } from '../app/local_lists';
import type { MenuItem } from '../app/menu';
import { Badge, Empty, PageHeader } from '../ui';
import { useKit, useT } from './kit';
import { Blank, Tile } from './tiles';

export type { Folder };

// The studio's pinned folders, read every 4 s while shown.
export function useFolders() {
  const { local: call } = useKit();
  const folders = useQuery(foldersOptions(call));
  return folders.data ?? [];
}

// A pinned folder as a tile: where it lies, what it sent and what waits, what
// went wrong, and its actions in the tile's menu.
export function FolderTile({ folder, showGallery }: { folder: Folder; showGallery: boolean }) {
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
  const decide = folder.changed + folder.gone > 0;
  const actions: MenuItem[] = [
    { key: 'scan', label: t('checkNow'), run: () => void act(local.folderAction(folder.id, 'scan')) },
    { key: 'pause', label: folder.paused ? t('resume') : t('pause'), run: () => void act(local.folderAction(folder.id, 'pause'), { json: { paused: !folder.paused } }) },
    ...(decide
      ? [
          { key: 'publish', label: t('publishChanges'), run: () => void act(local.folderAction(folder.id, 'publish')) },
          { key: 'keep', label: folder.gone > 0 ? t('keepInGallery') : t('leaveAsItIs'), run: () => void act(local.folderAction(folder.id, 'keep')) },
        ]
      : []),
    { key: 'unpin', label: t('unpin'), danger: true, run: () => void act(local.folder(folder.id), { method: 'DELETE' }) },
  ];
  const problem = folder.problem === 'missing' ? t('folderMissing') : folder.problem === 'gallery-gone' ? t('folderGalleryGone') : null;
  return (
    <Tile
      data-folder={String(folder.id)}
      picture={<Blank sign="folder" />}
      name={folder.name}
      corner={folder.paused ? <Badge>{t('folderPaused')}</Badge> : undefined}
      status={
        <>
          {problem ? <Badge tone="danger">{t('folderProblem')}</Badge> : decide ? <Badge tone="warning">{t('folderToDecide')}</Badge> : null}
          <span>{t('folderCounts', { sent: folder.sent, waiting: folder.waiting })}</span>
        </>
      }
      detail={
        <div className="qln-tile__details">
          <span className="qln-tile__caption" title={folder.path}>
            {folder.path}
          </span>
          {showGallery && (
            <span className="qln-tile__caption">
              → <Link to={`/libraries/${folder.libraryId}/albums/${folder.albumId}/galleries/${folder.galleryId}`}>{folder.galleryTitle ?? folder.galleryId}</Link>
            </span>
          )}
          {problem && (
            <p role="alert" className="qln-tile__reason">
              {problem}
            </p>
          )}
          {folder.changed > 0 && <p className="qln-tile__note">{t('folderChanged', { count: folder.changed })}</p>}
          {folder.gone > 0 && <p className="qln-tile__note">{t('folderGone', { count: folder.gone })}</p>}
          {folder.refused > 0 && <p className="qln-tile__note">{t('folderRefused', { count: folder.refused })}</p>}
          {folder.refusedNames > 0 && <p className="qln-tile__note">{t('folderRefusedNames', { count: folder.refusedNames })}</p>}
        </div>
      }
      menuShown
      actions={actions}
      actionsLabel={t('folderActions', { name: folder.name })}
    />
  );
}

export function Folders() {
  const t = useT();
  const folders = useFolders();
  return (
    <main className="qln-page">
      <PageHeader title={t('folders')} subtitle={t('foldersLead')} />
      {folders.length === 0 ? (
        <Empty title={t('noFolders')} text={t('noFoldersLead')} />
      ) : (
        <ul className="qln-grid" aria-label={t('folders')}>
          {folders.map((folder) => (
            <FolderTile key={folder.id} folder={folder} showGallery />
          ))}
        </ul>
      )}
    </main>
  );
}
