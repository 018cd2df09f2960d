import type { DesktopState, FailedItem } from '../src/state';

// A document of a signed-in account with one studio, everything quiet.
export function sample(): DesktopState {
  return {
    account: {
      account: {
        email: 'ana@example.com',
        displayName: 'Ana',
        deviceId: 'd1',
        deviceExpiresAt: '2027-03-01T00:00:00.000Z',
        studios: [{ tenantId: 's1', studioName: 'Studio One', role: 'owner', slug: 'one' }],
      },
      pending: false,
      lastError: null,
    },
    sync: {
      running: false,
      studios: [
        {
          tenantId: 's1',
          studioName: 'Studio One',
          cursor: 42,
          lastOkAt: '2026-12-17T10:00:00.000Z',
          lastError: null,
          clockOffsetMs: 0,
          fullSyncedAt: '2026-12-01T10:00:00.000Z',
          counts: { paths: 10, staleCore: 0, staleDeep: 0, media: 120 },
          filesPending: 0,
        },
      ],
    },
    journal: { pending: 0, failed: [] },
    uploads: { waiting: 0, paused: false, failed: [], failedCount: 0 },
    settings: {
      cacheDir: null,
      cacheLevel: 'thumbs',
      cacheLimitGb: 20,
      exportDir: null,
      pluginDir: null,
      lightroomApp: null,
      lightroomCatalogs: [],
      uploadConcurrency: 3,
      uploadsPaused: false,
      language: null,
      theme: null,
    },
    cache: {
      dir: '/home/ana/.local/share/com.quillaron.studio/cache',
      isDefault: true,
      available: true,
      tiers: [
        { tier: 'thumbs', bytes: 2048, files: 2 },
        { tier: 'previews', bytes: 0, files: 0 },
        { tier: 'originals', bytes: 0, files: 0 },
      ],
      totalBytes: 2048,
    },
    catalog: { path: '/home/ana/.local/share/com.quillaron.studio/catalog.sqlite', schemaVersion: 8, bytes: 4096 },
    plugin: {
      bundled: '0.12.1',
      installed: null,
      copy: 'none',
      updateWaiting: false,
      lightroomRunning: false,
      modulesDir: '/home/ana/Modules',
    },
    update: { phase: 'idle', version: null, checkedAt: null, error: null, automatic: true },
    app: { version: '0.3.0', platform: 'linux' },
  };
}

export function failedItems(count: number, studioId = 's1'): FailedItem[] {
  return Array.from({ length: count }, (_, i) => ({
    id: i + 1,
    studioId,
    libraryId: 'l1',
    albumId: 'a1',
    galleryId: 'g1',
    fileName: `photo-${i + 1}.jpg`,
    error: 'too-large',
    place: 'Weddings › June › Ceremony',
  }));
}
