// Calls to the program's local endpoints. Most answers are not read and
// their failures are swallowed; the callers that need an answer get it. The
// lists the screens poll (a gallery's uploads, the pinned folders, the folders
// feeding a gallery) are read into the query cache under their paths, checked
// against their shapes like the service's answers.
import { queryOptions, skipToken } from '@tanstack/react-query';
import { z } from 'zod';
// Sets Zod up as the page's policy needs (no code compiled at run time) before any shape is used.
import '../contracts';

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

// Members a list entry may lack or give in another kind read as these.
const text = z.string().catch('');
const count = z.number().catch(0);
const orNull = <T extends z.ZodType>(schema: T) => schema.nullable().catch(null);

// Entries of a list that do not have the shape are dropped; the rest stay.
const kept = <T extends z.ZodType>(item: T) =>
  z.array(z.unknown()).catch([]).transform((list) => list.flatMap((entry) => {
    const parsed = item.safeParse(entry);
    return parsed.success ? [parsed.data as z.infer<T>] : [];
  }));

const uploadItem = z.object({
  id: z.number(),
  fileName: z.string(),
  mediaId: text,
  sizeBytes: count,
  state: text,
  error: orNull(z.string()),
  hasThumb: z.boolean().catch(false),
  folderId: orNull(z.number()),
});
export type UploadItem = z.infer<typeof uploadItem>;

// A gallery's unfinished uploads, the files refused since the last read, and
// how many of its photos have been sent.
export const galleryUploads = z.object({
  items: kept(uploadItem),
  rejected: kept(z.object({ fileName: z.string().optional(), name: z.string().optional(), reason: orNull(z.string()) })),
  sent: count,
});
export type GalleryUploads = z.infer<typeof galleryUploads>;

// Records with a numeric id and text library, album and gallery ids are kept.
const folder = z.object({
  id: z.number(),
  libraryId: z.string(),
  albumId: z.string(),
  galleryId: z.string(),
  name: text,
  path: text,
  paused: z.boolean().catch(false),
  problem: orNull(z.string()),
  waiting: count,
  sent: count,
  changed: count,
  gone: count,
  refused: count,
  refusedNames: count,
  galleryTitle: orNull(z.string()),
});
export type Folder = z.infer<typeof folder>;
export const folderList = z.object({ folders: kept(folder) });

// The media ids of a gallery that came from its pinned folders, by folder.
export const galleryFolders = z.object({
  media: z.record(z.string(), z.array(z.unknown()).catch([])).catch({}).transform((byFolder) =>
    Object.values(byFolder).flatMap((list) => list.filter((id): id is string => typeof id === 'string')),
  ),
});

// Reads one local list: its answer checked against its shape. A failed call or
// an answer of another shape fails the read; the screens then keep what they
// had and show nothing of it, as local failures are not surfaced.
export async function readLocal<T extends z.ZodType>(call: CallLocal, path: string, schema: T): Promise<z.infer<T>> {
  const answer = await call(path);
  if (!answer || answer.status !== 200) throw new Error(`${path}: ${answer ? answer.status : 'no answer'}`);
  const parsed = schema.safeParse(answer.json);
  if (!parsed.success) throw new Error(`${path}: unreadable answer`);
  return parsed.data as z.infer<T>;
}

export const FOLDERS_POLL_MS = 4000;

// The studio's pinned folders, read every 4 s while a screen shows them.
export const foldersOptions = (call: CallLocal) =>
  queryOptions({
    queryKey: [local.folders] as const,
    queryFn: async () => (await readLocal(call, local.folders, folderList)).folders,
    refetchInterval: FOLDERS_POLL_MS,
  });

// The photos of a gallery that came from its pinned folders, read every 4 s while one feeds it.
export const galleryFoldersOptions = (call: CallLocal, galleryId: string, fed: boolean) =>
  queryOptions({
    queryKey: [local.foldersOfGallery(galleryId)] as const,
    queryFn: fed ? async () => new Set((await readLocal(call, local.foldersOfGallery(galleryId), galleryFolders)).media) : skipToken,
    refetchInterval: FOLDERS_POLL_MS,
  });
