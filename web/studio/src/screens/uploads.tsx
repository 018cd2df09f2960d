// Photos waiting to be sent into a gallery, and the ways to add them: drop,
// paste and the system's file picker.
import { useCallback, useEffect, useRef, useState } from 'react';
import { setDropTarget } from '../app/drops';
import { extend } from '../app/i18n';
import { callLocal, isRecord, local, type Place } from '../app/local';
import { noticeStore } from '../app/runtime';
import { t, usePolling } from './common';

extend({
  en: {
    waitingPhotos: 'Waiting to be sent',
    badgeFailed: 'Not sent',
    badgeUploading: 'Sending…',
    badgeLocal: 'Local',
    badgeWaiting: 'Waiting',
    reasonMissing: 'The file is no longer where it was.',
    reasonUnsupported: 'Only JPEG, PNG and WebP photos can be sent this way.',
    reasonTooLarge: 'The file exceeds the 50 MB limit.',
    reasonStorage: 'There is no room left in your plan.',
    reasonGone: 'The gallery no longer exists.',
    reasonOther: 'The server did not accept the file.',
    retry: 'Retry',
    removeFromQueue: 'Remove from the queue',
    addPhotos: 'Add photos…',
    dropHere: 'Drop photos here',
    refusedFile: '“{name}”: {reason}',
    refusedMissing: 'The file was not found.',
  },
  pl: {
    waitingPhotos: 'Czekają na wysłanie',
    badgeFailed: 'Niewysłane',
    badgeUploading: 'Wysyłanie…',
    badgeLocal: 'Lokalne',
    badgeWaiting: 'Czeka',
    reasonMissing: 'Pliku nie ma już tam, gdzie był.',
    reasonUnsupported: 'W ten sposób można wysyłać tylko zdjęcia JPEG, PNG i WebP.',
    reasonTooLarge: 'Plik przekracza limit 50 MB.',
    reasonStorage: 'W twoim planie nie ma już miejsca.',
    reasonGone: 'Galeria już nie istnieje.',
    reasonOther: 'Serwer nie przyjął pliku.',
    retry: 'Ponów',
    removeFromQueue: 'Usuń z kolejki',
    addPhotos: 'Dodaj zdjęcia…',
    dropHere: 'Upuść zdjęcia tutaj',
    refusedFile: '„{name}”: {reason}',
    refusedMissing: 'Nie znaleziono pliku.',
  },
});

export type UploadItem = {
  id: number;
  mediaId: string;
  fileName: string;
  sizeBytes: number;
  state: string;
  error: string | null;
  hasThumb: boolean;
  folderId: number | null;
};

const reasons: Record<string, string> = {
  missing: 'reasonMissing',
  unsupported: 'reasonUnsupported',
  'too-large': 'reasonTooLarge',
  storage: 'reasonStorage',
  gone: 'reasonGone',
};
export const reasonText = (error: string | null) => t(reasons[error ?? ''] ?? 'reasonOther');
// Why a file was refused as it was added: one that is missing then was never
// found (a name typed wrong), not moved away after it was queued.
export const refusalText = (reason: string | null) => (reason === 'missing' ? t('refusedMissing') : reasonText(reason));

export function badgeOf(item: UploadItem, galleryLocal: boolean): string {
  if (item.state === 'failed') return t('badgeFailed');
  if (item.state === 'uploading') return t('badgeUploading');
  return galleryLocal ? t('badgeLocal') : t('badgeWaiting');
}

function itemsOf(json: unknown): UploadItem[] {
  if (!isRecord(json) || !Array.isArray(json.items)) return [];
  return json.items.filter((i): i is UploadItem => isRecord(i) && typeof i.id === 'number' && typeof i.fileName === 'string');
}

const isImage = (file: File) => file.type.startsWith('image/');

// Each image file as its bytes, with its name; failures are not reported.
export async function sendAsBytes(place: Place, files: File[]) {
  for (const file of files.filter(isImage)) {
    await callLocal(local.uploadBytes(place, file.name), { bytes: await file.arrayBuffer() });
  }
}

// The gallery's waiting photos, polled quickly while there are any or just
// after photos were added, else slowly; `onSent` when more have been sent.
export function useUploads(galleryId: string, onSent: () => void) {
  const [items, setItems] = useState<UploadItem[]>([]);
  const addedAt = useRef(0);
  const sent = useRef<number | null>(null);
  const [tick, setTick] = useState(0);
  usePolling(
    async (stopped) => {
      const answer = await callLocal(local.uploadsOfGallery(galleryId));
      if (stopped()) return 0;
      let list: UploadItem[] = [];
      if (answer?.status === 200 && isRecord(answer.json)) {
        list = itemsOf(answer.json);
        const rejected = Array.isArray(answer.json.rejected) ? answer.json.rejected : [];
        for (const r of rejected) {
          if (!isRecord(r)) continue;
          const name = String(r.fileName ?? r.name ?? '');
          noticeStore.show({ key: `rejected-${name}-${Date.now()}`, text: t('refusedFile', { name, reason: refusalText(typeof r.reason === 'string' ? r.reason : null) }) });
        }
        const count = typeof answer.json.sent === 'number' ? answer.json.sent : 0;
        if (sent.current !== null && count > sent.current) window.setTimeout(onSent, 1500);
        sent.current = count;
      }
      setItems(list);
      return list.length > 0 || Date.now() - addedAt.current < 60_000 ? 400 : 4000;
    },
    [galleryId, tick, onSent],
  );
  // Photos were just added: read at once and quickly for a minute.
  const added = useCallback(() => {
    addedAt.current = Date.now();
    setTick((n) => n + 1);
  }, []);
  const reread = useCallback(() => setTick((n) => n + 1), []);
  return { items, added, reread };
}

// Drops and pastes while the gallery is shown.
export function useAdding(place: Place, added: () => void) {
  const [over, setOver] = useState(false);
  useEffect(() => {
    setDropTarget({
      over: setOver,
      async drop(files) {
        const answer = await callLocal(local.drop, { json: place });
        const taken = answer?.status === 200 && isRecord(answer.json) && typeof answer.json.files === 'number' ? answer.json.files : 0;
        if (taken === 0) await sendAsBytes(place, files);
        added();
      },
    });
    const paste = (event: ClipboardEvent) => {
      const files = Array.from(event.clipboardData?.files ?? []);
      if (files.length === 0) return;
      event.preventDefault();
      void sendAsBytes(place, files).then(added);
    };
    window.addEventListener('paste', paste);
    return () => {
      setDropTarget(null);
      window.removeEventListener('paste', paste);
    };
  }, [place, added]);
  return {
    over,
    pick: async () => {
      await callLocal(local.pick, { json: place });
      added();
    },
  };
}

export function Waiting({ items, galleryLocal, reread }: { items: UploadItem[]; galleryLocal: boolean; reread: () => void }) {
  if (items.length === 0) return null;
  const act = async (path: string, method: 'POST' | 'DELETE') => {
    await callLocal(path, { method });
    reread();
  };
  return (
    <section className="qln-section" aria-label={t('waitingPhotos')}>
      <h2>{t('waitingPhotos')}</h2>
      <ul className="qln-grid">
        {items.map((item) => (
          <li key={item.id} className="qln-tile">
            {item.hasThumb && <img src={local.itemImage(item.id, 'thumb')} alt={item.fileName} />}
            <span>{item.fileName}</span> <span className="qln-badge">{badgeOf(item, galleryLocal)}</span>
            {item.state === 'failed' && <p className="qln-reason">{reasonText(item.error)}</p>}
            {item.state === 'failed' && (
              <button type="button" onClick={() => void act(local.retryItem(item.id), 'POST')}>
                {t('retry')}
              </button>
            )}
            {item.state !== 'uploading' && (
              <button type="button" onClick={() => void act(local.item(item.id), 'DELETE')}>
                {t('removeFromQueue')}
              </button>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}
