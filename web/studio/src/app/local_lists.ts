// The lists of the program's local endpoints that the screens poll (a
// gallery's uploads, the pinned folders, the folders feeding a gallery): read
// into the query cache under their paths, checked against their shapes like
// the service's answers.
import { queryOptions, skipToken } from '@tanstack/react-query';
import { z } from 'zod/mini';
// Sets Zod up as the page's policy needs (no code compiled at run time) before any shape is used.
import '../contracts';
import { local, type CallLocal } from './local';

// Members a list entry may lack or give in another kind read as these.
const text = z.catch(z.string(), '');
const count = z.catch(z.number(), 0);
const orNull = <T extends z.ZodMiniType>(schema: T) => z.catch(z.nullable(schema), null);

// Entries of a list that do not have the shape are dropped; the rest stay.
const kept = <T extends z.ZodMiniType>(item: T) =>
  z.pipe(
    z.catch(z.array(z.unknown()), []),
    z.transform((list: unknown[]) =>
      list.flatMap((entry) => {
        const parsed = item.safeParse(entry);
        return parsed.success ? [parsed.data as z.infer<T>] : [];
      }),
    ),
  );

const uploadItem = z.object({
  id: z.number(),
  fileName: z.string(),
  mediaId: text,
  sizeBytes: count,
  state: text,
  error: orNull(z.string()),
  hasThumb: z.catch(z.boolean(), false),
  folderId: orNull(z.number()),
});
export type UploadItem = z.infer<typeof uploadItem>;

// A gallery's unfinished uploads, the files refused since the last read, and
// how many of its photos have been sent.
export const galleryUploads = z.object({
  items: kept(uploadItem),
  rejected: kept(z.object({ fileName: z.optional(z.string()), name: z.optional(z.string()), reason: orNull(z.string()) })),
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
  paused: z.catch(z.boolean(), false),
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
  media: z.pipe(
    z.catch(z.record(z.string(), z.catch(z.array(z.unknown()), [])), {}),
    z.transform((byFolder: Record<string, unknown[]>) =>
      Object.values(byFolder).flatMap((list) => list.filter((id): id is string => typeof id === 'string')),
    ),
  ),
});

// Reads one local list: its answer checked against its shape. A failed call or
// an answer of another shape fails the read; the screens then keep what they
// had and show nothing of it, as local failures are not surfaced.
export async function readLocal<T extends z.ZodMiniType>(call: CallLocal, path: string, schema: T): Promise<z.infer<T>> {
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
