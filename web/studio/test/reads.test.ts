// Every read the screens make goes through one entry per endpoint: its path is
// its cache key, as the program's mirror stores it, and the shape it is read
// with is the one the route table (which the program's own tests take) gives
// that path, so no two screens read one key with different shapes.
import { skipToken } from '@tanstack/react-query';
import { describe, expect, it } from 'vitest';
import { createClient } from '../src/client';
import { mediaListKey, readOptions, reads, type Read } from '../src/reads';
import { familySample, routeTable, sample, samplePath } from '../src/routes';
import { paths } from '../src/paths';

const { libraryId: L, albumId: A, galleryId: G, recipientId: R } = sample;

// Each entry with the sample ids of the development service's studio.
const made: Record<keyof typeof reads, Read[]> = {
  session: [reads.session()],
  memberships: [reads.memberships()],
  onboarding: [reads.onboarding()],
  storage: [reads.storage()],
  dashboard: [reads.dashboard()],
  metrics: [reads.metrics('30d')],
  usage: [reads.usage()],
  plans: [reads.plans()],
  libraries: [reads.libraries(), reads.libraries(true)],
  library: [reads.library(L)],
  albums: [reads.albums(L)],
  album: [reads.album(L, A)],
  galleries: [reads.galleries(L, A)],
  gallery: [reads.gallery(L, A, G)],
  mediaPage: [reads.mediaPage(L, A, G, 'ready'), reads.mediaPage(L, A, G, 'deleted')],
  approvals: [reads.approvals(L, A, G)],
  watchers: [reads.watchers(L, A)],
  feedback: [reads.feedback(L), reads.feedback(L, A), reads.feedback(L, A, G)],
  libraryActivity: [reads.libraryActivity(L)],
  setting: (['watermark', 'download-identity', 'comment-visibility', 'photo-grouping', 'og', 'about-text', 'video-download', 'update-notice', 'license', 'download-thanks'] as const).flatMap(
    (name) => [reads.setting(name, L), reads.setting(name, L, A), reads.setting(name, L, A, G)],
  ),
  publications: [reads.publications()],
  publication: [reads.publication(familySample.stuckPublicationId)],
  recipients: [reads.recipients(), reads.recipients('all')],
  recipient: [reads.recipient(R)],
  recipientActivity: [reads.recipientActivity(R)],
  recipientNotifications: [reads.recipientNotifications(R)],
  accesses: [reads.accesses(L)],
  shortLinks: [reads.shortLinks(L)],
  lastUsedLink: [reads.lastUsedLink()],
  licenses: [reads.licenses(), reads.licenses('archived'), reads.licenses('all')],
  profile: [reads.profile()],
  socialLinks: [reads.socialLinks()],
  branding: [reads.branding()],
  address: [reads.address()],
  studioSetting: (['watermark', 'comment-visibility', 'download-identity', 'highlight-rule', 'photo-grouping', 'og', 'update-notice', 'video-download'] as const).map((name) =>
    reads.studioSetting(name),
  ),
  translations: [reads.translations('tenant', 'self'), reads.translations('library', L)],
  card: [reads.card()],
  people: [reads.people()],
  integrations: [reads.integrations()],
  addonSetting: [reads.addonSetting('tip-jar'), reads.addonSetting('download-thanks')],
  pluginCredentials: [reads.pluginCredentials()],
  calendarSettings: [reads.calendarSettings()],
  calendar: (['session-types', 'events', 'bookings', 'inquiries'] as const).map((kind) => reads.calendar(kind)),
  me: [reads.me()],
  sessions: [reads.sessions()],
};

describe('the reads of the screens', () => {
  const table = new Map(routeTable.filter((entry) => entry.method === 'GET').map((entry) => [samplePath(entry), entry]));

  it('read each path with the shape the route table gives it', () => {
    const differing = Object.entries(made).flatMap(([name, list]) =>
      list.flatMap((read) => {
        const entry = table.get(read.path);
        if (!entry) return [`${name}: ${read.path} is not in the route table`];
        return entry.contract === read.contract ? [] : [`${name}: ${read.path} read as ${read.contract}, the route table says ${entry.contract}`];
      }),
    );
    expect(differing).toEqual([]);
  });

  it('cache an answer under its path alone, and read nothing for no path', async () => {
    const asked: string[] = [];
    const client = createClient({
      fetch: async (path) => {
        asked.push(path);
        return new Response(JSON.stringify({ data: { usedBytes: 1, limitBytes: 2 }, meta: { correlationId: 'c' } }), { status: 200 });
      },
    });
    const options = readOptions(client, reads.storage());
    expect(options.queryKey).toEqual([paths.storage]);
    expect(readOptions(client, null).queryFn).toBe(skipToken);
    const queryFn = options.queryFn as () => Promise<unknown>;
    await expect(queryFn()).resolves.toEqual({ usedBytes: 1, limitBytes: 2 });
    expect(asked).toEqual([paths.storage]);
  });

  it("keep a gallery's joined list of photos apart from the pages it is made of", () => {
    const pages = made.mediaPage.map((read) => read.path);
    const lists = (['ready', 'deleted'] as const).map((status) => mediaListKey(L, A, G, status));
    expect(lists.map((key) => key[0])).toEqual([paths.media(L, A, G), paths.media(L, A, G)]);
    for (const key of lists) expect(pages).not.toContain(key[0]);
  });
});
