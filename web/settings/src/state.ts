// The desktop-state document as the program answers it.

export interface Studio {
  tenantId: string;
  studioName: string;
  role: string;
  slug: string | null;
}

export interface Account {
  email: string;
  displayName: string;
  deviceId: string;
  deviceExpiresAt: string;
  studios: Studio[];
}

export interface StudioSync {
  tenantId: string;
  studioName: string;
  cursor: number | null;
  lastOkAt: string | null;
  lastError: string | null;
  clockOffsetMs: number | null;
  fullSyncedAt: string | null;
  counts: { paths: number; staleCore: number; staleDeep: number; media: number };
  filesPending: number;
}

export interface FailedOperation {
  seq: number;
  studioId: string;
  method: string;
  target: string;
  editedAt: string;
  error: string;
}

export interface FailedItem {
  id: number;
  studioId: string;
  libraryId: string;
  albumId: string;
  galleryId: string;
  fileName: string;
  error: string | null;
  place: string | null;
}

export interface Settings {
  cacheDir: string | null;
  cacheLevel: string;
  cacheLimitGb: number;
  exportDir: string | null;
  pluginDir: string | null;
  lightroomApp: string | null;
  lightroomCatalogs: string[];
  uploadConcurrency: number;
  uploadsPaused: boolean;
  language: string | null;
  theme: string | null;
}

export interface DesktopState {
  account: { account: Account | null; pending: boolean; lastError: string | null };
  sync: { running: boolean; studios: StudioSync[] };
  journal: { pending: number; failed: FailedOperation[] };
  uploads: { waiting: number; paused: boolean; failed: FailedItem[]; failedCount: number };
  settings: Settings;
  cache: {
    dir: string;
    isDefault: boolean;
    available: boolean;
    tiers: { tier: string; bytes: number; files: number }[];
    totalBytes: number;
  };
  catalog: { path: string; schemaVersion: number; bytes: number };
  plugin: {
    bundled: string;
    installed: string | null;
    copy: string;
    updateWaiting: boolean;
    lightroomRunning: boolean;
    modulesDir: string | null;
  };
  update: { phase: string; version: string | null; checkedAt: string | null; error: string | null; automatic: boolean };
  app: { version: string; platform: string };
}

export interface DetectResult {
  state: DesktopState;
  foundApp: boolean;
  foundCatalogs: number;
  foundPluginDir: boolean;
}
