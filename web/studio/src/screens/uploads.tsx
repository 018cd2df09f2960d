// Photos waiting to be sent into a gallery, and the ways to add them: drop,
// paste and the system's file picker.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useRef, useState } from 'react';
import { setDropTarget } from '../app/drops';
import { local, type CallLocal, type Place } from '../app/local';
import { galleryUploads, readLocal, type UploadItem } from '../app/local_lists';
import type { PlainKey, T } from '../texts';
import { Badge, type Tone } from '../ui';
import { useKit, useT } from './kit';
import { Blank, Tile } from './tiles';

export type { UploadItem };

const reasons: Record<string, PlainKey> = {
  missing: 'reasonMissing',
  unsupported: 'reasonUnsupported',
  'too-large': 'reasonTooLarge',
  storage: 'reasonStorage',
  gone: 'reasonGone',
};
export const reasonText = (t: T, error: string | null) =>
  t(error !== null && Object.prototype.hasOwnProperty.call(reasons, error) ? reasons[error] : 'reasonOther');
// Why a file was refused as it was added: one that is missing then was never
// found (a name typed wrong), not moved away after it was queued.
export const refusalText = (t: T, reason: string | null) => (reason === 'missing' ? t('refusedMissing') : reasonText(t, reason));

export function badgeOf(t: T, item: UploadItem, galleryLocal: boolean): string {
  return t(stateOf(item, galleryLocal)[0]);
}

function stateOf(item: UploadItem, galleryLocal: boolean): [PlainKey, Tone] {
  if (item.state === 'failed') return ['badgeFailed', 'danger'];
  if (item.state === 'uploading') return ['badgeUploading', 'info'];
  return galleryLocal ? ['badgeLocal', 'warning'] : ['badgeWaiting', 'info'];
}

const isImage = (file: File) => file.type.startsWith('image/');

// Each image file as its bytes, with its name; failures are not reported.
export async function sendAsBytes(call: CallLocal, place: Place, files: File[]) {
  for (const file of files.filter(isImage)) {
    await call(local.uploadBytes(place, file.name), { bytes: await file.arrayBuffer() });
  }
}

export const QUICK_POLL_MS = 400;
export const SLOW_POLL_MS = 4000;

// The gallery's waiting photos, read quickly while there are any or within a
// minute after photos were added, else slowly. Files refused since the last
// read become notices; `onSent` runs 1.5 s after more photos were sent.
export function useUploads(galleryId: string, onSent: () => void) {
  const { local: call, notices } = useKit();
  const t = useT();
  const queries = useQueryClient();
  const addedAt = useRef(0);
  const sent = useRef<{ galleryId: string; count: number } | null>(null);
  const path = local.uploadsOfGallery(galleryId);
  const uploads = useQuery({
    queryKey: [path],
    queryFn: async () => {
      const answer = await readLocal(call, path, galleryUploads);
      for (const refused of answer.rejected) {
        const name = refused.fileName ?? refused.name ?? '';
        notices.show({ key: `rejected-${name}-${Date.now()}`, text: t('refusedFile', { name, reason: refusalText(t, refused.reason) }) });
      }
      const before = sent.current?.galleryId === galleryId ? sent.current.count : null;
      if (before !== null && answer.sent > before) window.setTimeout(onSent, 1500);
      sent.current = { galleryId, count: answer.sent };
      return answer;
    },
    refetchInterval: (query) => ((query.state.data?.items.length ?? 0) > 0 || Date.now() - addedAt.current < 60_000 ? QUICK_POLL_MS : SLOW_POLL_MS),
  });
  const reread = useCallback(() => void queries.invalidateQueries({ queryKey: [path] }), [queries, path]);
  // Photos were just added: read at once and quickly for a minute.
  const added = useCallback(() => {
    addedAt.current = Date.now();
    reread();
  }, [reread]);
  return { items: uploads.data?.items ?? [], added, reread };
}

// Drops and pastes while the gallery is shown.
export function useAdding(place: Place, added: () => void) {
  const { local: call } = useKit();
  const [over, setOver] = useState(false);
  useEffect(() => {
    setDropTarget({
      over: setOver,
      async drop(files) {
        const answer = await call(local.drop, { json: place });
        const json = answer?.json as { files?: unknown } | null;
        const taken = answer?.status === 200 && typeof json?.files === 'number' ? json.files : 0;
        if (taken === 0) await sendAsBytes(call, place, files);
        added();
      },
    });
    const paste = (event: ClipboardEvent) => {
      const files = Array.from(event.clipboardData?.files ?? []);
      if (files.length === 0) return;
      event.preventDefault();
      void sendAsBytes(call, place, files).then(added);
    };
    window.addEventListener('paste', paste);
    return () => {
      setDropTarget(null);
      window.removeEventListener('paste', paste);
    };
  }, [call, place, added]);
  return {
    over,
    pick: async () => {
      await call(local.pick, { json: place });
      added();
    },
  };
}

export function Waiting({ items, galleryLocal, reread }: { items: UploadItem[]; galleryLocal: boolean; reread: () => void }) {
  const { local: call } = useKit();
  const t = useT();
  if (items.length === 0) return null;
  const act = async (path: string, method: 'POST' | 'DELETE') => {
    await call(path, { method });
    reread();
  };
  return (
    <section className="qln-stack" aria-label={t('waitingPhotos')}>
      <h2 className="qln-section-title">{t('waitingPhotos')}</h2>
      <ul className="qln-grid">
        {items.map((item) => {
          const [state, tone] = stateOf(item, galleryLocal);
          return (
            <Tile
              key={item.id}
              data-item={String(item.id)}
              picture={<Blank sign="photo" src={item.hasThumb ? local.itemImage(item.id, 'thumb') : null} alt={item.fileName} />}
              name={item.fileName}
              status={<Badge tone={tone}>{t(state)}</Badge>}
              detail={item.state === 'failed' && <p className="qln-tile__reason">{reasonText(t, item.error)}</p>}
              menuShown={item.state === 'failed'}
              actionsLabel={t('actionsFor', { name: item.fileName })}
              actions={[
                ...(item.state === 'failed' ? [{ key: 'retry', label: t('retry'), run: () => void act(local.retryItem(item.id), 'POST') }] : []),
                ...(item.state !== 'uploading'
                  ? [{ key: 'remove', label: t('removeFromQueue'), danger: true, run: () => void act(local.item(item.id), 'DELETE') }]
                  : []),
              ]}
            />
          );
        })}
      </ul>
    </section>
  );
}
