// The API paths the page reads and writes. Reads are written exactly as the
// desktop program's mirror stores them (query order included), so the same
// screens work offline from the mirror.
import { framePaths, integrationsPath, STUDIO } from './frame_paths';

export { STUDIO };
export const MEDIA_PAGE = 200;

export const paths = {
  ...framePaths,
  libraries: `${STUDIO}/libraries`,
  librariesWithArchived: `${STUDIO}/libraries?archived=include`,
  library: (l: string) => `${STUDIO}/libraries/${l}`,
  albums: (l: string) => `${paths.library(l)}/albums`,
  albumsWithArchived: (l: string) => `${paths.library(l)}/albums?archived=include`,
  album: (l: string, a: string) => `${paths.albums(l)}/${a}`,
  galleries: (l: string, a: string) => `${paths.album(l, a)}/galleries`,
  galleriesWithArchived: (l: string, a: string) => `${paths.album(l, a)}/galleries?archived=include`,
  gallery: (l: string, a: string, g: string) => `${paths.galleries(l, a)}/${g}`,
  media: (l: string, a: string, g: string) => `${paths.gallery(l, a, g)}/media`,
  // One stored page of a gallery's media: "?limit=200&status=ready" and so on.
  mediaPage: (l: string, a: string, g: string, status: 'ready' | 'deleted') =>
    `${paths.media(l, a, g)}?limit=${MEDIA_PAGE}&status=${status}`,
  mediaItem: (l: string, a: string, g: string, m: string) => `${paths.media(l, a, g)}/${m}`,
  // A photo's bytes through the program: the thumbnail, or the original; `version` keeps caches apart.
  mediaContent: (l: string, a: string, g: string, m: string, version: number, thumb: boolean) =>
    `${paths.mediaItem(l, a, g, m)}/content?${thumb ? 'variant=thumb&' : ''}v=${version}`,
  // The thumbnail of a cover photo, which the program answers from the same cache.
  cover: (l: string, a: string, g: string, m: string) => `${paths.mediaItem(l, a, g, m)}/content?variant=thumb`,
  recipients: `${STUDIO}/recipients`,
  recipientsWithStatus: (status: string) => `${STUDIO}/recipients?status=${status}`,
  recipient: (r: string) => `${STUDIO}/recipients/${r}`,
  accesses: (l: string) => `${paths.library(l)}/accesses`,
  access: (l: string, x: string) => `${paths.accesses(l)}/${x}`,
  translations: (kind: string, id: string) => `${STUDIO}/translations/${kind}/${id}`,
  mediaPlace: (m: string) => `/__desktop/media/${m}/place`,
  journal: '/__desktop/journal',
  state: '/__desktop/state',
  ready: '/__desktop/ready',
};

// The other families of the studio API. Reads the mirror keeps are written as it
// stores them, like the paths above.
const scope = (l: string, a?: string, g?: string) =>
  g !== undefined && a !== undefined ? paths.gallery(l, a, g) : a !== undefined ? paths.album(l, a) : paths.library(l);

export const api = {
  // Links, short links, access codes; recipients' avatars and notifications.
  lastUsedLink: `${STUDIO}/accesses/last-used`,
  credential: (l: string, x: string, c: string) => `${paths.access(l, x)}/credentials/${c}`,
  shortLink: (l: string, x: string) => `${paths.access(l, x)}/short-link`,
  shortLinks: (l: string) => `${paths.library(l)}/short-links`,
  recipientAvatar: (r: string) => `${paths.recipient(r)}/avatar`,
  recipientActivity: (r: string) => `${paths.recipient(r)}/activity`,
  recipientNotifications: (r: string) => `${paths.recipient(r)}/notifications`,
  retryNotification: (n: string) => `${STUDIO}/notifications/${n}/retry`,

  // Sections of a library, an album and a gallery.
  builtInAlbum: (l: string, kind: 'approvals' | 'selects') => `${paths.albums(l)}/built-in/${kind}`,
  approvals: (l: string, a: string, g: string) => `${paths.gallery(l, a, g)}/approvals`,
  watchers: (l: string, a: string) => `${paths.album(l, a)}/watchers`,
  feedback: (l: string, a?: string, g?: string) => `${scope(l, a, g)}/feedback`,
  libraryActivity: (l: string) => `${paths.library(l)}/activity`,
  passwordPolicy: (l: string, a?: string) => `${scope(l, a)}/password-policy`,
  setting: (name: ScopedSetting, l: string, a?: string, g?: string) => `${scope(l, a, g)}/${name}`,
  videos: (l: string, a: string, g: string) => `${paths.gallery(l, a, g)}/videos`,
  videoStatus: (l: string, a: string, g: string, v: string) => `${paths.gallery(l, a, g)}/videos/${v}/status`,
  // A published photo's bytes as the recipients got them, by its uid: the thumbnail, or the original.
  publicationMedia: (l: string, a: string, g: string, uid: string, thumb: boolean) =>
    `${paths.gallery(l, a, g)}/publication-media/${uid}/content${thumb ? '?variant=thumb' : ''}`,

  // Licences, publications, numbers and the plan.
  licenses: `${STUDIO}/licenses`,
  licensesWithStatus: (status: 'active' | 'archived' | 'all') => `${STUDIO}/licenses?status=${status}`,
  license: (id: string) => `${STUDIO}/licenses/${id}`,
  mainLicense: (id: string) => `${STUDIO}/licenses/${id}/main`,
  publications: `${STUDIO}/publications`,
  publication: (id: string) => `${STUDIO}/publications/${id}`,
  metrics: (range: '7d' | '30d' | '90d') => `${STUDIO}/metrics?range=${range}`,
  usage: `${STUDIO}/usage`,
  plans: `${STUDIO}/plans`,
  checkout: `${STUDIO}/billing/checkout`,
  billingPortal: `${STUDIO}/billing/portal`,

  // What recipients see of the studio, and its settings.
  profile: `${STUDIO}/profile`,
  socialLinks: `${STUDIO}/profile/social-links`,
  branding: `${STUDIO}/profile/branding`,
  logo: `${STUDIO}/profile/branding/logo`,
  address: `${STUDIO}/address`,
  studioSetting: (name: StudioSetting) => `${STUDIO}/${name}`,
  watermarkMark: `${STUDIO}/watermark/mark`,
  watermarkPreviewMark: `${STUDIO}/watermark/preview-mark`,
  linkPreviewImage: `${STUDIO}/og/image`,

  // The card, people, add-ons and the calendar.
  card: `${STUDIO}/card`,
  cardPhotos: `${STUDIO}/card/photos`,
  cardPhoto: (id: string) => `${STUDIO}/card/photos/${id}`,
  cardAvatar: `${STUDIO}/card/avatar`,
  people: `${STUDIO}/people`,
  invitations: `${STUDIO}/people/invitations`,
  invitation: (id: string) => `${STUDIO}/people/invitations/${id}`,
  person: (id: string) => `${STUDIO}/people/${id}`,
  integrations: integrationsPath,
  install: (id: string) => `${STUDIO}/integrations/${id}/install`,
  addonSetting: (id: 'tip-jar' | 'download-thanks') => `${STUDIO}/integrations/${id}`,
  pluginCredentials: `${STUDIO}/plugin-credentials`,
  pluginCredential: (id: string) => `${STUDIO}/plugin-credentials/${id}`,
  calendarSettings: `${STUDIO}/calendar/settings`,
  calendarFeed: `${STUDIO}/calendar/settings/feed-token`,
  calendar: (kind: CalendarKind) => `${STUDIO}/calendar/${kind}`,
  calendarItem: (kind: CalendarKind, id: string) => `${STUDIO}/calendar/${kind}/${id}`,

  // The account, studios, onboarding and support.
  me: `${STUDIO}/me`,
  myName: `${STUDIO}/me/name`,
  myEmail: `${STUDIO}/me/email`,
  closeAccount: `${STUDIO}/me/close`,
  password: `${STUDIO}/password`,
  sessions: `${STUDIO}/sessions`,
  session: (id: string) => `${STUDIO}/sessions/${id}`,
  revokeOtherSessions: `${STUDIO}/sessions/revoke-others`,
  confirmEmail: `${STUDIO}/email-changes/confirm`,
  invitationOffer: `${STUDIO}/invitations/offer`,
  acceptInvitation: `${STUDIO}/invitations/accept`,
  leaveStudio: `${STUDIO}/memberships/leave`,
  studios: `${STUDIO}/studios`,
  onboarding: `${STUDIO}/onboarding`,
  supportMessages: `${STUDIO}/support/messages`,
};

export type ScopedSetting =
  | 'watermark'
  | 'download-identity'
  | 'comment-visibility'
  | 'photo-grouping'
  | 'og'
  | 'about-text'
  | 'video-download'
  | 'update-notice'
  | 'license'
  | 'download-thanks'
  | 'tip-jar';
export type StudioSetting =
  | 'watermark'
  | 'comment-visibility'
  | 'download-identity'
  | 'highlight-rule'
  | 'photo-grouping'
  | 'og'
  | 'update-notice'
  | 'video-download';
export type CalendarKind = 'session-types' | 'events' | 'bookings' | 'inquiries';

// Cursors the page follows: letters, digits and "-", "_", ".", "~", ":".
export const isCursor = (value: unknown): value is string =>
  typeof value === 'string' && value.length > 0 && value.length <= 512 && /^[A-Za-z0-9\-_.~:]+$/.test(value);
