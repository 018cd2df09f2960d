// The page's own context menu ("Synchronise" on an element marked with
// mark_badge.tsx's `elementContext`).
import { useEffect, useState } from 'react';
import { markOf } from '../desktop';
import { useDesktop, useKit, useT } from '../screens/kit_core';
import { Menu } from './menu';

// Tells the context menu which element the menu opens on: the document event
// "qln-element-context", raised as the menu opens.
function raiseElementContext(event: Event) {
  const element = event.target instanceof Element ? event.target.closest('[data-element]') : null;
  const path = element?.getAttribute('data-element');
  if (path) document.dispatchEvent(new CustomEvent('qln-element-context', { detail: { path } }));
}

type Open = { x: number; y: number; text: string; link: string | null; element: string | null; before: Element | null };

// "Actions": "Copy" (the selected text), "Open" (the link under the pointer)
// and "Synchronise" (an element marked local), in place of the web view's menu.
export function ContextMenu() {
  const [open, setOpen] = useState<Open | null>(null);
  const state = useDesktop();
  const { synchronise } = useKit();
  const t = useT();
  useEffect(() => {
    let element: string | null = null;
    const onElement = (event: Event) => {
      const detail = (event as CustomEvent<{ path?: unknown }>).detail;
      element = typeof detail?.path === 'string' ? detail.path : null;
    };
    const onMenu = (event: MouseEvent) => {
      event.preventDefault();
      const target = event.target instanceof Element ? event.target : null;
      const anchor = target?.closest('a[href]') ?? null;
      // From the keyboard the menu opens at the focused element.
      const box = event.clientX === 0 && event.clientY === 0 && target ? target.getBoundingClientRect() : null;
      setOpen({
        x: box ? box.left : event.clientX,
        y: box ? box.bottom : event.clientY,
        text: window.getSelection()?.toString() ?? '',
        link: anchor ? (anchor as HTMLAnchorElement).href : null,
        element,
        before: document.activeElement,
      });
      element = null;
    };
    const close = (event: MouseEvent) => {
      if (!(event.target instanceof Element && event.target.closest('[role="menu"]'))) setOpen(null);
    };
    document.addEventListener('contextmenu', raiseElementContext, true);
    document.addEventListener('qln-element-context', onElement);
    window.addEventListener('contextmenu', onMenu);
    window.addEventListener('click', close);
    return () => {
      document.removeEventListener('contextmenu', raiseElementContext, true);
      document.removeEventListener('qln-element-context', onElement);
      window.removeEventListener('contextmenu', onMenu);
      window.removeEventListener('click', close);
    };
  }, []);
  if (open === null) return null;
  const element = open.element;
  const local = element !== null && markOf(element, state) === 'local';
  const close = (refocus: boolean) => {
    setOpen(null);
    if (refocus && open.before instanceof HTMLElement && open.before.isConnected) open.before.focus();
  };
  return (
    <Menu
      label={t('actions')}
      style={{ position: 'fixed', left: open.x, top: open.y }}
      onClose={close}
      items={[
        { key: 'copy', label: t('copy'), disabled: open.text === '', run: () => void navigator.clipboard?.writeText(open.text) },
        { key: 'open', label: t('open'), disabled: open.link === null, run: () => open.link && window.open(open.link, '_blank') },
        { key: 'synchronise', label: t('synchronise'), disabled: !local, run: () => element && void synchronise(element) },
      ]}
    />
  );
}
