// Menus of actions: a button that opens one (the footer's widgets) and the
// menu itself (also the page's context menu). Focus moves to the first item,
// the arrow keys, Home and End move between the items, Escape closes the menu
// and gives focus back to what opened it, Tab closes it and moves on.
import { useEffect, useId, useRef, useState, type CSSProperties, type KeyboardEvent, type ReactNode } from 'react';

export type MenuItem = { key: string; label: string; disabled?: boolean; danger?: boolean; title?: string; run: () => void };

export function Menu({ id, label, items, onClose, style }: { id?: string; label: string; items: MenuItem[]; onClose: (refocus: boolean) => void; style?: CSSProperties }) {
  const ref = useRef<HTMLDivElement>(null);
  const enabled = () => Array.from(ref.current?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]:not(:disabled)') ?? []);
  useEffect(() => {
    const first = Array.from(ref.current?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]:not(:disabled)') ?? [])[0];
    (first ?? ref.current)?.focus();
  }, []);
  const keys = (event: KeyboardEvent<HTMLDivElement>) => {
    const list = enabled();
    const at = list.indexOf(event.target as HTMLButtonElement);
    const go = (index: number) => {
      event.preventDefault();
      list[(index + list.length) % list.length]?.focus();
    };
    if (event.key === 'ArrowDown') go(at + 1);
    else if (event.key === 'ArrowUp') go(at < 0 ? list.length - 1 : at - 1);
    else if (event.key === 'Home') go(0);
    else if (event.key === 'End') go(list.length - 1);
    else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      onClose(true);
    } else if (event.key === 'Tab') onClose(false);
  };
  return (
    <div ref={ref} id={id} role="menu" aria-label={label} className="qln-menu" style={style} tabIndex={-1} onKeyDown={keys}>
      {items.map((item) => (
        <button
          key={item.key}
          type="button"
          role="menuitem"
          className={item.danger ? 'qln-menu__item qln-menu__item--danger' : 'qln-menu__item'}
          tabIndex={-1}
          disabled={item.disabled}
          title={item.title}
          onClick={() => {
            onClose(true);
            item.run();
          }}
        >
          {item.label}
        </button>
      ))}
    </div>
  );
}

// A button that opens a menu of actions below it; a click elsewhere closes it.
// An `icon` button shows a sign and is named by its `title`.
export function MenuButton({
  label,
  title,
  menuLabel,
  items,
  className,
  icon = false,
}: {
  label: ReactNode;
  title?: string;
  menuLabel: string;
  items: MenuItem[];
  className?: string;
  icon?: boolean;
}) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const id = useId();
  useEffect(() => {
    if (!open) return;
    const outside = (event: PointerEvent) => {
      if (!box.current?.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener('pointerdown', outside);
    return () => document.removeEventListener('pointerdown', outside);
  }, [open]);
  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) button.current?.focus();
  };
  return (
    <div ref={box} className={open ? `${className ?? ''} qln-open`.trim() : className}>
      <button
        ref={button}
        type="button"
        className={icon ? 'qln-icon-button qln-icon-button--raised' : 'qln-button qln-button--quiet qln-button--small'}
        title={title}
        aria-label={icon ? title : undefined}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? id : undefined}
        onClick={() => setOpen(!open)}
        onKeyDown={(event) => {
          if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
            event.preventDefault();
            setOpen(true);
          }
        }}
      >
        {icon ? <span aria-hidden="true">{label}</span> : label}
      </button>
      {open && <Menu id={id} label={menuLabel} items={items} onClose={close} />}
    </div>
  );
}
