// Records the answers the offline composer reads, through the program in
// front of the development service (the test bridge, signed in). The
// composer's tests replay them; they are never written by hand.
import { existsSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { paths } from '../../src/paths';
import { sample } from '../../src/routes';

export type Recorded = Record<string, { status: number; body: unknown }>;

const { libraryId: L, albumId: A, galleryId: G } = sample;

// Every answer the composer reads for the writes of the studio's samples.
export const recordedPaths = [
  paths.libraries,
  paths.library(L),
  paths.albums(L),
  paths.album(L, A),
  paths.album(L, '2b3c4d5e-0012-4b00-8000-000000000012'),
  paths.galleries(L, A),
  paths.gallery(L, A, G),
  paths.mediaPage(L, A, G, 'ready'),
  paths.mediaPage(L, A, G, 'deleted'),
  // Where the photos of other galleries lie, for covers.
  paths.mediaPage(L, A, sample.secondGalleryId, 'ready'),
  paths.mediaPage(sample.otherLibraryId, sample.otherAlbumId, sample.otherGalleryId, 'ready'),
  paths.recipients,
  paths.recipient(sample.recipientId),
  paths.recipient(sample.archivedRecipientId),
  paths.accesses(L),
  paths.access(L, sample.accessId),
  paths.translations('library', L),
];

export async function recordAnswers(base: string): Promise<Recorded> {
  const recorded: Recorded = {};
  for (const path of recordedPaths) {
    const answer = await fetch(base + path, { headers: { accept: 'application/json' } });
    recorded[path] = { status: answer.status, body: await answer.json() };
  }
  return recorded;
}


// The answers recorded by scripts/record-answers.ts (the CTest entry
// "web_studio_answers" runs it before the composer's tests).
export function readRecorded(): Recorded {
  const file = process.env.QS_STUDIO_ANSWERS ?? resolve(__dirname, '../../../../build/web/studio-answers.json');
  if (!existsSync(file)) throw new Error(`no recorded answers at ${file}: run scripts/record-answers.ts (ctest -R web_studio_answers)`);
  return JSON.parse(readFileSync(file, 'utf8')) as Recorded;
}
