// Notices above the screens (each has a key, so that a repeat replaces it),
// and the wrapper of parts that need the service.
import type { ReactNode } from 'react';
import { useSyncExternalStore } from 'react';
import { useDesktop, useKit, useT } from '../screens/kit';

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
  if (notices.length === 0) return null;
  return (
    <div className="qln-notices">
      {notices.map((notice) => (
        <div key={notice.key} role="status" className="qln-notice">
          {notice.text}
          <button type="button" className="qln-link" aria-label={t('close')} onClick={() => store.dismiss(notice.key)}>
            ×
          </button>
        </div>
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
      {!online && (
        <p role="status" className="qln-notice">
          {t('needsConnection')}
        </p>
      )}
      <fieldset className="qln-plain" disabled={!online}>
        {children}
      </fieldset>
    </>
  );
}
