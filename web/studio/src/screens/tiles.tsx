// Pictures as a photographer expects them: square-cropped tiles in a grid with
// the file name and state under each and the actions in a menu on the tile,
// the original in a viewer, and the cards of libraries, albums and galleries
// with their cover photo (or a plain placeholder).
import { useState, type ReactNode, type SyntheticEvent } from 'react';
import { Link } from 'react-router-dom';
import { Dialog } from '../app/dialog';
import { MenuButton, type MenuItem } from '../app/menu';
import { paths } from '../paths';
import { Button } from '../ui';
import { useT } from './kit';

// An image that failed to load is hidden (the placeholder behind it shows)
// until it loads, so the page's reload of failed images brings it back.
const hideBroken = (event: SyntheticEvent<HTMLImageElement>) => event.currentTarget.setAttribute('data-broken', 'true');
const showLoaded = (event: SyntheticEvent<HTMLImageElement>) => event.currentTarget.removeAttribute('data-broken');

// Signs in place of a picture: a photo, a folder.
export function Sign({ of }: { of: 'photo' | 'folder' }) {
  return (
    <svg className="qln-sign" viewBox="0 0 24 24" aria-hidden="true" focusable="false" fill="none" stroke="currentColor" strokeWidth="1.5">
      {of === 'photo' ? (
        <>
          <rect x="3.5" y="5" width="17" height="14" rx="2" />
          <path d="M3.5 16l5-5 4 4 2.5-2.5 5 5" />
          <circle cx="15.5" cy="9.5" r="1.5" />
        </>
      ) : (
        <path d="M3.5 7.5v10a1.5 1.5 0 0 0 1.5 1.5h14a1.5 1.5 0 0 0 1.5-1.5v-8A1.5 1.5 0 0 0 19 8h-7l-2-2.5H5A1.5 1.5 0 0 0 3.5 7z" />
      )}
    </svg>
  );
}

export function Picture({ src, alt, lazy = true }: { src: string; alt: string; lazy?: boolean }) {
  return <img src={src} alt={alt} loading={lazy ? 'lazy' : undefined} decoding="async" onError={hideBroken} onLoad={showLoaded} />;
}

// A photo's thumbnail, which opens its original in the viewer; both are
// plain image sources on the program's origin (answered from the media cache
// where it can).
export function PhotoThumb({ thumb, original, name }: { thumb: string; original: string; name: string }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" className="qln-tile__thumb" title={t('showOriginal')} onClick={() => setOpen(true)}>
        <span className="qln-tile__glyph">
          <Sign of="photo" />
        </span>
        <Picture src={thumb} alt={name} />
      </button>
      <Dialog open={open} label={name} className="qln-dialog qln-viewer" onClose={() => setOpen(false)}>
        <div className="qln-viewer__bar">
          <h2 className="qln-dialog__title">{name}</h2>
          <Button small onClick={() => setOpen(false)}>
            {t('close')}
          </Button>
        </div>
        <img className="qln-viewer__image" src={original} alt={name} />
      </Dialog>
    </>
  );
}

// A square tile of a grid: its picture (or a sign), the marks in its corner,
// its name, a line of states, and its actions in a menu that shows on hover
// and focus (always, with `menuShown`).
export function Tile({
  picture,
  name,
  status,
  corner,
  detail,
  actions,
  actionsLabel,
  menuShown = false,
  ...data
}: {
  picture: ReactNode;
  name: string;
  status?: ReactNode;
  corner?: ReactNode;
  detail?: ReactNode;
  actions?: MenuItem[];
  actionsLabel?: string;
  menuShown?: boolean;
} & Record<`data-${string}`, string>) {
  return (
    <li className="qln-tile" {...data}>
      {picture}
      {corner && <div className="qln-tile__corner">{corner}</div>}
      {actions && actions.length > 0 && (
        <MenuButton
          className={menuShown ? 'qln-tile__menu qln-tile__menu--always' : 'qln-tile__menu'}
          icon
          label="⋯"
          title={actionsLabel ?? name}
          menuLabel={actionsLabel ?? name}
          items={actions}
        />
      )}
      <span className="qln-tile__name" title={name}>
        {name}
      </span>
      {status && <div className="qln-tile__meta">{status}</div>}
      {detail}
    </li>
  );
}

// A square without a photo to open: a picture when there is one, else a sign.
export function Blank({ sign, src, alt = '' }: { sign: 'photo' | 'folder'; src?: string | null; alt?: string }) {
  return (
    <div className="qln-tile__thumb">
      <span className="qln-tile__glyph">
        <Sign of={sign} />
      </span>
      {src && <Picture src={src} alt={alt} />}
    </div>
  );
}

type Covered = { coverMediaId: string | null; coverAlbumId: string | null; coverGalleryId: string | null };

// The thumbnail of a library's, album's or gallery's cover photo, read through
// the program like any gallery thumbnail; null without one.
export function coverOf(libraryId: string, record: Covered): string | null {
  const { coverMediaId: m, coverAlbumId: a, coverGalleryId: g } = record;
  return m && a && g ? paths.cover(libraryId, a, g, m) : null;
}

export function Cover({ src }: { src: string | null }) {
  return (
    <div className="qln-cover">
      <Sign of="photo" />
      {src && <Picture src={src} alt="" />}
    </div>
  );
}

// A library, an album or a gallery as a card: its cover, its title (a link
// that the whole card follows), a line about it, and its badges and actions.
export function ItemCard({ to, title, cover, meta, footer, ...data }: { to: string; title: string; cover: string | null; meta?: ReactNode; footer?: ReactNode } & Record<`data-${string}`, string>) {
  return (
    <li className="qln-item" {...data}>
      <Cover src={cover} />
      <div className="qln-item__body">
        <Link className="qln-item__title" to={to}>
          {title}
        </Link>
        {meta && <span className="qln-item__meta">{meta}</span>}
        {footer && <div className="qln-item__footer">{footer}</div>}
      </div>
    </li>
  );
}
