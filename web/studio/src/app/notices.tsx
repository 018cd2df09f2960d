// Notices above the screens, and the wrapper of parts that need the service.
import type { ReactNode } from 'react';
import { useSyncExternalStore } from 'react';
import { useDesktop } from './marks';
import { noticeStore, words } from './runtime';

export function Notices() {
  const notices = useSyncExternalStore(noticeStore.subscribe, noticeStore.get);
  if (notices.length === 0) return null;
  return (
    <div className="qln-notices">
      {notices.map((notice) => (
        <div key={notice.key} role="status" className="qln-notice">
          {notice.text}
          <button type="button" className="qln-link" aria-label={words.t('close')} onClick={() => noticeStore.dismiss(notice.key)}>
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
  return (
    <>
      {!online && (
        <p role="status" className="qln-notice">
          {words.t('needsConnection')}
        </p>
      )}
      <fieldset className="qln-plain" disabled={!online}>
        {children}
      </fieldset>
    </>
  );
}
