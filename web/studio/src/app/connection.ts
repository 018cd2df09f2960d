// What the footer's connection widget says: its line, its tooltip and its menu.
import type { DesktopState } from '../desktop';
import type { T } from '../texts';

// "2025-06-01 14:05" in local time.
export function localTime(iso: string): string | null {
  const date = new Date(iso);
  if (Number.isNaN(date.getTime())) return null;
  const two = (n: number) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())} ${two(date.getHours())}:${two(date.getMinutes())}`;
}

export function connectionLine(state: DesktopState, t: T): string {
  const parts = [state.online ? t('online') : t('offline')];
  if (state.pending > 0) parts.push(state.online ? t('sendingChanges') : t('changesWaiting', { count: state.pending }));
  if (state.uploadsPaused) {
    parts.push(state.uploadsWaiting > 0 ? t('sendingPausedWaiting', { count: state.uploadsWaiting }) : t('sendingPaused'));
  } else if (state.uploadsWaiting > 0) {
    parts.push(state.online ? t('sendingPhotos', { count: state.uploadsWaiting }) : t('photosWaiting', { count: state.uploadsWaiting }));
  }
  if (state.uploadsLocal > 0) parts.push(t('photosLocal', { count: state.uploadsLocal }));
  if (state.uploadsFailed > 0) parts.push(t('photosFailed', { count: state.uploadsFailed }));
  if (state.failed > 0) parts.push(t('operationsFailed', { count: state.failed }));
  return parts.join(' · ');
}

export function connectionTip(state: DesktopState, t: T): string {
  const time = state.mirroredAt === null ? null : localTime(state.mirroredAt);
  const base = state.online ? t('tipOnline') : time !== null ? t('tipMirrored', { time }) : t('tipOffline');
  return state.failed > 0 ? `${base} ${t('tipFailed')}` : base;
}

export type MenuItem = { label: string; disabled: boolean; action: 'sync' | 'pause' | 'resume' };

export function connectionMenu(state: DesktopState, t: T): MenuItem[] {
  const local = state.local.length;
  return [
    { label: local > 0 ? t('syncEverythingCount', { count: local }) : t('syncEverything'), disabled: local === 0, action: 'sync' },
    state.uploadsPaused
      ? { label: t('resumeSending'), disabled: false, action: 'resume' }
      : { label: t('pauseSending'), disabled: false, action: 'pause' },
  ];
}
