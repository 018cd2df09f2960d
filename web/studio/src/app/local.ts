// Calls to the program's local endpoints. Most answers are not read and
// their failures are swallowed; the callers that need an answer get it. The
// lists the screens poll are read in local_lists.ts.

export const local = {
  state: '/__desktop/state',
  ready: '/__desktop/ready',
  preferences: '/__desktop/preferences',
  document: '/__desktop/document',
  sync: '/__desktop/sync',
  updateInstall: '/__desktop/update/install',
  uploadsOfGallery: (g: string) => `/__desktop/uploads/gallery/${encodeURIComponent(g)}`,
  uploadBytes: (place: Place, name: string) =>
    `/__desktop/uploads/bytes?${new URLSearchParams({ ...place, name }).toString()}`,
  drop: '/__desktop/uploads/drop',
  pick: '/__desktop/uploads/pick',
  chooseFolder: '/__desktop/uploads/choose-folder',
  commit: '/__desktop/uploads/commit',
  pause: '/__desktop/uploads/pause',
  retryItem: (id: number) => `/__desktop/uploads/item/${id}/retry`,
  item: (id: number) => `/__desktop/uploads/item/${id}`,
  itemImage: (id: number, kind: 'thumb' | 'preview') => `/__desktop/uploads/item/${id}/${kind}`,
  folders: '/__desktop/folders',
  pin: '/__desktop/folders/pin',
  foldersOfGallery: (g: string) => `/__desktop/folders/gallery/${encodeURIComponent(g)}`,
  folder: (id: number) => `/__desktop/folders/${id}`,
  folderAction: (id: number, action: 'scan' | 'pause' | 'publish' | 'keep') => `/__desktop/folders/${id}/${action}`,
  lightroomApprove: '/__desktop/lightroom/approve',
  lightroomDone: '/__desktop/lightroom/request/done',
};

// Where photos go: a gallery with its album and library.
export type Place = { libraryId: string; albumId: string; galleryId: string };

export type LocalAnswer = { status: number; json: unknown };
export type LocalOptions = { method?: string; json?: unknown; bytes?: ArrayBuffer };
export type CallLocal = (path: string, options?: LocalOptions) => Promise<LocalAnswer | null>;

// The caller of the local endpoints over `fetch`: one call gives its status and
// its JSON body (null when it has none), or null when there was no answer. The
// body sent is JSON unless it is bytes.
export function localCaller(fetcher: (input: string, init?: RequestInit) => Promise<Response>): CallLocal {
  return async (path, options = {}) => {
    const method = options.method ?? (options.json !== undefined || options.bytes !== undefined ? 'POST' : 'GET');
    const headers: Record<string, string> = { accept: 'application/json' };
    let body: BodyInit | undefined;
    if (options.bytes !== undefined) {
      headers['content-type'] = 'application/octet-stream';
      body = options.bytes;
    } else if (options.json !== undefined) {
      headers['content-type'] = 'application/json';
      body = JSON.stringify(options.json);
    }
    try {
      const answer = await fetcher(path, { method, headers, body });
      const text = await answer.text().catch(() => '');
      let json: unknown = null;
      try {
        json = text === '' ? null : JSON.parse(text);
      } catch {
        json = null;
      }
      return { status: answer.status, json };
    } catch {
      return null;
    }
  };
}

export const ok = (answer: LocalAnswer | null) => answer !== null && answer.status >= 200 && answer.status < 300;
