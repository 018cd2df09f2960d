// Notices above the screens (each has a key, so that a repeat replaces it),
// and the wrapper of parts that need the service.
import type { ReactNode } from 'react';
import { useSyncExternalStore } from 'react';
import { useDesktop, useKit, useT } from '../screens/kit_core';
import { Notice } from '../ui';

export type Notice = { key: string; text: string };

export function createNotices() {
  let notices: Notice[] = [];
  const listeners = new Set<() => void>();
  const tell = () => {
    for (const listener of listeners) listener();
  };
  return {
    get: () => notices,
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    show(notice: Notice) {
      notices = [...notices.filter((n) => n.key !== notice.key), notice];
      tell();
    },
    dismiss(key: string) {
      notices = notices.filter((n) => n.key !== key);
      tell();
    },
  };
}

export type NoticeStore = ReturnType<typeof createNotices>;

export function Notices() {
  const { notices: store } = useKit();
  const t = useT();
  const notices = useSyncExternalStore(store.subscribe, store.get, store.get);
  // They float above the screen's corner, so one coming or going moves nothing on it.
  if (notices.length === 0) return null;
  return (
    <div className="qln-toasts">
      {notices.map((notice) => (
        <Notice key={notice.key} tone="warning" dismiss={{ label: t('close'), run: () => store.dismiss(notice.key) }}>
          {notice.text}
        </Notice>
      ))}
    </div>
  );
}

// Its controls are disabled while offline, under the notice that says why.
export function NeedsConnection({ children }: { children: ReactNode }) {
  const { online } = useDesktop();
  const t = useT();
  return (
    <>
      {!online && <Notice tone="warning">{t('needsConnection')}</Notice>}
      <fieldset className="qln-plain" disabled={!online}>
        {children}
      </fieldset>
    </>
  );
}
