// The sections of an album beside its galleries (whose order buttons are
// here too): Feedback, Recipient links (the library's links that open this album),
// Activity, Notifications (recipients watching the album) and Settings with
// the access password, archiving and deleting.
import { Link } from 'react-router-dom';
import { contracts, type Album } from '../contracts';
import { paths } from '../paths';
import { reads } from '../reads';
import type { PlainKey } from '../texts';
import { Card, Empty, IconButton, ListRow } from '../ui';
import { dateOf, ErrorNotice, Loaded, useKit, useRead, useT, useWrite } from './kit';
import { Feedback, Keeping, RecipientLinks } from './library_sections';
import { ScopeSettings } from './settings_form';

export const albumSections = ['feedback', 'links', 'activity', 'notifications', 'settings'] as const;
export type AlbumSection = (typeof albumSections)[number];

export const albumSectionTitles: Record<AlbumSection, PlainKey> = {
  feedback: 'feedback',
  links: 'recipientLinks',
  activity: 'activity',
  notifications: 'notifications',
  settings: 'settings',
};

export function AlbumSectionView({ album, section }: { album: Album; section: AlbumSection }) {
  const path = paths.album(album.libraryId, album.id);
  switch (section) {
    case 'feedback':
      return <Feedback libraryId={album.libraryId} albumId={album.id} />;
    case 'links':
      return <RecipientLinks libraryId={album.libraryId} albumId={album.id} />;
    case 'activity':
      return <AlbumActivity album={album} />;
    case 'notifications':
      return <Watchers album={album} />;
    case 'settings':
      return (
        <div className="qln-stack">
          <Keeping record={album} path={path} touches={[paths.albums(album.libraryId), path, paths.library(album.libraryId)]} />
          <ScopeSettings libraryId={album.libraryId} albumId={album.id} />
        </div>
      );
  }
}

// Where a gallery moved one place up or down goes: after the gallery that will
// precede it (null: first). Null when it cannot move that way.
export function afterForMove(order: readonly string[], id: string, step: -1 | 1): { after: string | null } | null {
  const at = order.indexOf(id);
  const to = at + step;
  if (at < 0 || to < 0 || to >= order.length) return null;
  const rest = order.filter((g) => g !== id);
  return { after: to === 0 ? null : rest[to - 1] };
}

// The buttons that move one gallery a place up or down in the album's order.
export function GalleryMoves({ album, order, gallery, title }: { album: Album; order: readonly string[]; gallery: string; title?: string }) {
  const t = useT();
  const move = useWrite(contracts.album);
  const albumPath = paths.album(album.libraryId, album.id);
  const moveOne = (step: -1 | 1) => {
    const target = afterForMove(order, gallery, step);
    if (!target) return;
    move.mutate({
      method: 'POST',
      path: `${paths.gallery(album.libraryId, album.id, gallery)}/position`,
      body: { expectedRevision: album.galleryRevision, afterGalleryId: target.after },
      touches: [paths.galleries(album.libraryId, album.id), albumPath],
    });
  };
  const at = order.indexOf(gallery);
  return (
    <>
      <IconButton disabled={at <= 0} onClick={() => moveOne(-1)} label={title === undefined ? t('moveUp') : t('moveGalleryUp', { title })}>
        ↑
      </IconButton>
      <IconButton disabled={at < 0 || at === order.length - 1} onClick={() => moveOne(1)} label={title === undefined ? t('moveDown') : t('moveGalleryDown', { title })}>
        ↓
      </IconButton>
      <ErrorNotice error={move.error} />
    </>
  );
}

// The library's activity about this album.
function AlbumActivity({ album }: { album: Album }) {
  const t = useT();
  const { locale } = useKit();
  const activity = useRead(reads.libraryActivity(album.libraryId));
  return (
    <Loaded read={activity}>
      {(page) => {
        const own = page.items.filter((a) => a.subject === album.title);
        return own.length === 0 ? (
          <Empty title={t('nothingYet')} />
        ) : (
          <Card>
            <ul className="qln-list">
              {own.map((a) => (
                <ListRow key={a.id} title={a.actor} meta={`${dateOf(a.createdAt, locale)} · ${a.kind}`} />
              ))}
            </ul>
          </Card>
        );
      }}
    </Loaded>
  );
}

function Watchers({ album }: { album: Album }) {
  const t = useT();
  const { locale } = useKit();
  const watchers = useRead(reads.watchers(album.libraryId, album.id));
  return (
    <Card title={t('notifications')} lead={t('watchersLead')}>
      <Loaded read={watchers}>
        {(items) =>
          items.length === 0 ? (
            <Empty title={t('nobodyYet')} />
          ) : (
            <ul className="qln-list">
              {items.map((w) => (
                <ListRow
                  key={w.recipientId}
                  title={<Link to={`/recipients/${w.recipientId}`}>{w.displayName}</Link>}
                  meta={[w.email, t('watcherSince', { date: dateOf(w.since, locale) })].filter(Boolean).join(' · ')}
                />
              ))}
            </ul>
          )
        }
      </Loaded>
    </Card>
  );
}
