// Synchronisation marks of libraries, albums and galleries, their badges, and
// the mark of an element for the context menu (marks.tsx).
import { type Mark, markOf } from '../desktop';
import { useDesktop, useKit, useT } from '../screens/kit_core';
import type { PlainKey } from '../texts';
import { Badge, Button, type Tone } from '../ui';

const badgeText: Record<Mark, [PlainKey, Tone]> = {
  local: ['markLocal', 'warning'],
  sending: ['markSending', 'info'],
  waiting: ['markWaiting', 'info'],
  synced: ['markSynced', 'success'],
};

export function useMark(elementPath: string): Mark {
  return markOf(elementPath, useDesktop());
}

// The element's badge, with "Synchronise" for a local one (unless `plain`:
// the badge of something inside it). The context menu offers it too, on the
// element or anything inside it.
export function MarkBadge({ path, plain = false }: { path: string; plain?: boolean }) {
  const mark = useMark(path);
  const { synchronise } = useKit();
  const t = useT();
  const [text, tone] = badgeText[mark];
  return (
    <span className="qln-mark">
      <Badge tone={tone} data-mark={mark}>
        {t(text)}
      </Badge>
      {mark === 'local' && !plain && (
        <Button small onClick={() => void synchronise(path)}>
          {t('synchronise')}
        </Button>
      )}
    </span>
  );
}

// Marks an element (a library, album or gallery by its API path) for the
// context menu: a menu opened on it or on anything inside it, by the pointer
// or from the keyboard, offers "Synchronise" for it.
export function elementContext(path: string) {
  return { 'data-element': path };
}
