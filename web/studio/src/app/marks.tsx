// Synchronisation marks of libraries, albums and galleries, their badges,
// and the page's own context menu.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { type Mark, markOf } from '../desktop';
import type { TextKey } from './i18n';
import { desktop, synchronise, words } from './runtime';

const badgeText: Record<Mark, TextKey> = { local: 'markLocal', sending: 'markSending', waiting: 'markWaiting', synced: 'markSynced' };

export function useDesktop() {
  return useSyncExternalStore(desktop.subscribe, desktop.get);
}

export function useMark(elementPath: string): Mark {
  const state = useDesktop();
  return markOf(elementPath, state);
}

// The element's badge, with "Synchronise" for a local one. A right click on
// the element offers it in the context menu too.
export function MarkBadge({ path }: { path: string }) {
  const mark = useMark(path);
  return (
    <span className="qln-mark">
      <span className={`qln-badge qln-badge-${mark}`} data-mark={mark}>
        {words.t(badgeText[mark])}
      </span>
      {mark === 'local' && (
        <button type="button" className="qln-link" onClick={() => void synchronise(path)}>
          {words.t('synchronise')}
        </button>
      )}
    </span>
  );
}

// Tells the context menu which element is under the pointer.
export function elementContext(path: string) {
  return () => document.dispatchEvent(new CustomEvent('qln-element-context', { detail: { path } }));
}

type Open = { x: number; y: number; text: string; link: string | null; element: string | null };

// "Actions": "Copy" (the selected text), "Open" (the link under the pointer)
// and "Synchronise" (an element marked local), in place of the web view's menu.
export function ContextMenu() {
  const [open, setOpen] = useState<Open | null>(null);
  const state = useDesktop();
  useEffect(() => {
    let element: string | null = null;
    const onElement = (event: Event) => {
      const detail = (event as CustomEvent<{ path?: unknown }>).detail;
      element = typeof detail?.path === 'string' ? detail.path : null;
    };
    const onMenu = (event: MouseEvent) => {
      event.preventDefault();
      const anchor = event.target instanceof Element ? event.target.closest('a[href]') : null;
      setOpen({
        x: event.clientX,
        y: event.clientY,
        text: window.getSelection()?.toString() ?? '',
        link: anchor ? (anchor as HTMLAnchorElement).href : null,
        element,
      });
      element = null;
    };
    const close = () => setOpen(null);
    document.addEventListener('qln-element-context', onElement);
    window.addEventListener('contextmenu', onMenu);
    window.addEventListener('click', close);
    return () => {
      document.removeEventListener('qln-element-context', onElement);
      window.removeEventListener('contextmenu', onMenu);
      window.removeEventListener('click', close);
    };
  }, []);
  if (open === null) return null;
  const local = open.element !== null && markOf(open.element, state) === 'local';
  return (
    <div className="qln-menu" role="menu" aria-label={words.t('actions')} style={{ left: open.x, top: open.y }}>
      <button type="button" role="menuitem" disabled={open.text === ''} onClick={() => void navigator.clipboard?.writeText(open.text)}>
        {words.t('copy')}
      </button>
      <button type="button" role="menuitem" disabled={open.link === null} onClick={() => open.link && window.open(open.link, '_blank')}>
        {words.t('open')}
      </button>
      <button type="button" role="menuitem" disabled={!local} onClick={() => open.element && void synchronise(open.element)}>
        {words.t('synchronise')}
      </button>
    </div>
  );
}
