// Every read of the service the screens make, one entry per endpoint: the path
// (written as the program's mirror stores it, so it is the cache key too) and
// the shape its answer must have. A path is always read with the same shape,
// wherever a screen reads it.
import { contracts, type ContractName } from './contracts';
import { frameReads, readWith } from './frame_reads';
import { api, paths, type CalendarKind, type ScopedSetting, type StudioSetting } from './paths';

export { readOptions, type DataOf, type Read } from './frame_reads';

const read = <C extends ContractName>(contract: C) => readWith(contract, contracts[contract]);

// The shape of each setting of the studio, or of one library, album or gallery.
export const settingContract = {
  watermark: 'watermark',
  'download-identity': 'downloadIdentity',
  'comment-visibility': 'commentVisibility',
  'highlight-rule': 'highlightRule',
  'photo-grouping': 'photoGrouping',
  og: 'linkPreview',
  'about-text': 'aboutText',
  'video-download': 'videoDownload',
  'update-notice': 'updateNotice',
  license: 'licenseChoice',
  'download-thanks': 'switchable',
  'tip-jar': 'switchable',
} as const satisfies Record<ScopedSetting | StudioSetting, ContractName>;

export const reads = {
  // Session, studios, the numbers and the add-ons.
  ...frameReads,
  metrics: (range: '7d' | '30d' | '90d') => read('metrics')(api.metrics(range)),
  usage: () => read('usage')(api.usage),
  plans: () => read('plans')(api.plans),

  // Libraries, albums, galleries and their sections.
  libraries: (archived = false) => read('libraries')(archived ? paths.librariesWithArchived : paths.libraries),
  library: (l: string) => read('library')(paths.library(l)),
  albums: (l: string) => read('albums')(paths.albums(l)),
  album: (l: string, a: string) => read('album')(paths.album(l, a)),
  galleries: (l: string, a: string) => read('galleries')(paths.galleries(l, a)),
  gallery: (l: string, a: string, g: string) => read('gallery')(paths.gallery(l, a, g)),
  mediaPage: (l: string, a: string, g: string, status: 'ready' | 'deleted') => read('mediaPage')(paths.mediaPage(l, a, g, status)),
  approvals: (l: string, a: string, g: string) => read('approvals')(api.approvals(l, a, g)),
  watchers: (l: string, a: string) => read('watchers')(api.watchers(l, a)),
  feedback: (l: string, a?: string, g?: string) => read('feedback')(api.feedback(l, a, g)),
  libraryActivity: (l: string) => read('libraryActivity')(api.libraryActivity(l)),
  setting: <S extends ScopedSetting>(name: S, l: string, a?: string, g?: string) => read(settingContract[name])(api.setting(name, l, a, g)),
  publications: () => read('publications')(api.publications),
  publication: (id: string) => read('publicationDetail')(api.publication(id)),

  // Recipients and their links.
  recipients: (status: 'active' | 'all' = 'active') => read('recipients')(status === 'all' ? paths.recipientsWithStatus('all') : paths.recipients),
  recipient: (r: string) => read('recipientDetail')(paths.recipient(r)),
  recipientActivity: (r: string) => read('activity')(api.recipientActivity(r)),
  recipientNotifications: (r: string) => read('notifications')(api.recipientNotifications(r)),
  accesses: (l: string) => read('accesses')(paths.accesses(l)),
  shortLinks: (l: string) => read('shortLinks')(api.shortLinks(l)),
  lastUsedLink: () => read('lastUsedLink')(api.lastUsedLink),

  // Licences.
  licenses: (status: 'active' | 'archived' | 'all' = 'active') => read('licenses')(status === 'active' ? api.licenses : api.licensesWithStatus(status)),

  // What recipients see of the studio, and its settings.
  profile: () => read('profile')(api.profile),
  socialLinks: () => read('socialLinks')(api.socialLinks),
  branding: () => read('branding')(api.branding),
  address: () => read('address')(api.address),
  studioSetting: <S extends StudioSetting>(name: S) => read(settingContract[name])(api.studioSetting(name)),
  translations: (kind: string, id: string) => read('translations')(paths.translations(kind, id)),

  // The card, people, add-ons and the calendar.
  card: () => read('card')(api.card),
  people: () => read('people')(api.people),
  addonSetting: (id: 'tip-jar' | 'download-thanks') => read('switchable')(api.addonSetting(id)),
  pluginCredentials: () => read('pluginCredentials')(api.pluginCredentials),
  calendarSettings: () => read('calendarSettings')(api.calendarSettings),
  calendar: <K extends CalendarKind>(kind: K) => read(calendarContract[kind])(api.calendar(kind)),

  // The account.
  me: () => read('me')(api.me),
  sessions: () => read('sessions')(api.sessions),
};

const calendarContract = {
  'session-types': 'sessionTypes',
  events: 'calendarEvents',
  bookings: 'bookings',
  inquiries: 'inquiries',
} as const satisfies Record<CalendarKind, ContractName>;

// A gallery's whole list of photos of one status, every page joined (the
// gallery screen reads the pages itself): cached under the gallery's media
// path and the status, apart from the pages it is made of. Its media path
// alone names both lists.
export const mediaListKey = (l: string, a: string, g: string, status: 'ready' | 'deleted') => [paths.media(l, a, g), status] as const;
