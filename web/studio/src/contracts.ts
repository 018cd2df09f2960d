// The shapes of the service's answers the screens read (shapes.ts holds the
// frame's and the first screen's, and how a shape is built).
import { z } from 'zod/mini';
import { buildFrameContracts, count, optionalText, recordOf, text, time } from './shapes';

export function buildContracts(strict: boolean) {
  const record = recordOf(strict);

  // Lists come as a bare array or as one page with the cursor of the next.
  const page = <T extends z.ZodMiniType>(item: T) => record({ items: z.array(item), nextCursor: optionalText });
  const list = <T extends z.ZodMiniType>(item: T) => z.union([z.array(item), page(item)]);

  const password = record({ enabled: z.boolean(), revision: count });
  const cover = {
    coverMediaId: optionalText,
    coverPhotoUid: z.optional(optionalText),
    coverAlbumId: optionalText,
    coverGalleryId: optionalText,
    coverSource: text,
  };

  const library = record({
    id: text,
    title: text,
    description: optionalText,
    status: text,
    revision: count,
    albumCount: count,
    mediaCount: count,
    ...cover,
    password,
    createdAt: z.optional(time),
    updatedAt: time,
  });

  const album = record({
    id: text,
    libraryId: text,
    title: text,
    description: optionalText,
    kind: text,
    builtin: optionalText,
    status: text,
    revision: count,
    galleryRevision: count,
    galleryCount: count,
    mediaCount: count,
    mediaBytes: count,
    approval: z.unknown(),
    ...cover,
    password,
    createdAt: z.optional(time),
    updatedAt: time,
  });

  const gallery = record({
    id: text,
    libraryId: text,
    albumId: text,
    title: text,
    description: optionalText,
    visibility: text,
    status: text,
    revision: count,
    mediaRevision: count,
    mediaCount: count,
    mediaBytes: count,
    ...cover,
    downloadsEnabled: z.boolean(),
    selectionLimit: z.nullable(count),
    answersLockedAt: z.nullable(time),
    approval: z.unknown(),
    opensOn: text,
    createdAt: z.optional(time),
    updatedAt: time,
  });

  const media = record({
    id: text,
    libraryId: text,
    albumId: text,
    galleryId: text,
    kind: text,
    status: text,
    fileName: text,
    contentType: text,
    sizeBytes: count,
    // The digest of the uploaded bytes: the service always sends it (null when
    // it has none); answers kept from before it did still read.
    sha256: strict ? optionalText : z.optional(optionalText),
    width: z.nullable(count),
    height: z.nullable(count),
    position: count,
    revision: count,
    caption: optionalText,
    highlighted: z.boolean(),
    createdAt: time,
    updatedAt: time,
    deletedAt: z.nullable(time),
  });

  const recipient = record({
    id: text,
    displayName: text,
    email: optionalText,
    organization: optionalText,
    note: optionalText,
    phone: optionalText,
    whatsapp: optionalText,
    locale: text,
    socialLinks: z.array(z.unknown()),
    hasAvatar: z.boolean(),
    status: text,
    revision: count,
    createdAt: time,
    updatedAt: time,
  });

  const access = record({
    accessId: text,
    credentialId: text,
    libraryId: text,
    title: optionalText,
    grants: z.unknown(),
    startsAt: z.nullable(time),
    expiresAt: z.nullable(time),
    recipientIds: z.array(text),
    capabilities: z.array(text),
    entryPoint: z.looseObject({ type: text, libraryId: text }),
    requiresIdentity: z.boolean(),
    status: text,
    accessStatus: text,
    revision: count,
    selectorHint: text,
    accessCode: optionalText,
    linkUrl: optionalText,
    revokedAt: z.nullable(time),
    createdAt: time,
    state: z.enum(['active', 'blocked', 'expired', 'scheduled', 'revoked']),
  });

  const recipientDetail = record({
    recipient,
    accesses: z.array(access),
    libraries: z.array(z.unknown()),
    albums: z.array(z.unknown()),
    activity: record({ photoDownloads: count, galleryDownloads: count, lastSeenAt: z.nullable(time) }),
  });

  const translation = record({ locale: text, field: text, value: text });
  const translations = record({ translations: z.array(translation) });



  // Settings documents: their members and the revision the next edit must name.
  const flag = z.boolean();
  const doc = <T extends z.core.$ZodLooseShape>(shape: T) => record({ ...shape, revision: count });
  const switchable = doc({ enabled: flag, message: optionalText });

  const license = record({
    id: text,
    title: text,
    body: text,
    status: text,
    isMain: flag,
    revision: count,
    createdAt: time,
    updatedAt: time,
  });
  const publication = record({
    id: text,
    libraryId: text,
    albumId: text,
    galleryId: text,
    galleryTitle: text,
    status: z.enum(['published', 'publishing', 'stuck', 'abandoned']),
    mediaCount: count,
    revision: count,
    createdAt: time,
    updatedAt: time,
    // In lists and details: the publication recipients see now (writes leave it out).
    isCurrent: z.optional(z.boolean()),
  });
  // One publication with its photos, each named by the uid its bytes are read by.
  const publicationDetail = record({
    publication,
    items: z.array(
      record({ photoUid: text, fileName: text, sizeBytes: count, versionCreatedAt: optionalText, available: z.optional(z.boolean()) }),
    ),
  });
  const plan = record({ id: text, name: text, storageBytes: count, priceMonthly: count, currency: text, current: flag });
  const seat = record({
    id: text,
    kind: z.enum(['member', 'invitation']),
    displayName: optionalText,
    email: text,
    role: text,
    revision: count,
    createdAt: time,
  });
  const pluginCredential = record({ id: text, label: text, prefix: text, status: text, createdAt: time, lastUsedAt: z.nullable(time) });
  const sessionType = record({ id: text, name: text, durationMinutes: count, priceCents: count, revision: count });
  const calendarEvent = record({ id: text, title: text, startsAt: time, endsAt: time, sessionTypeId: optionalText, revision: count });
  const booking = record({
    id: text,
    sessionTypeId: optionalText,
    clientName: text,
    email: text,
    startsAt: time,
    status: text,
    revision: count,
  });
  const inquiry = record({ id: text, name: text, email: text, message: text, status: text, createdAt: time, revision: count });
  const shortLink = record({ id: text, accessId: text, libraryId: text, url: text, status: text, createdAt: time });
  const notification = record({ id: text, recipientId: text, kind: text, channel: text, status: text, createdAt: time });
  const approval = record({
    id: text,
    libraryId: text,
    albumId: text,
    galleryId: text,
    recipientId: text,
    recipientName: text,
    mediaId: text,
    verdict: text,
    comment: optionalText,
    createdAt: time,
  });
  const watcher = record({ libraryId: text, albumId: text, recipientId: text, displayName: text, email: optionalText, since: time });
  const feedbackItem = record({
    id: text,
    libraryId: text,
    albumId: text,
    galleryId: text,
    mediaId: optionalText,
    kind: z.enum(['comment', 'like']),
    author: text,
    text: optionalText,
    createdAt: time,
  });
  const activityItem = record({ id: text, libraryId: text, kind: text, actor: text, subject: text, createdAt: time });
  const video = record({
    id: text,
    libraryId: text,
    albumId: text,
    galleryId: text,
    fileName: text,
    sizeBytes: count,
    status: z.enum(['uploading', 'ready', 'failed']),
    uploadUrl: optionalText,
    createdAt: time,
  });

  return {
    ...buildFrameContracts(strict),
    library,
    libraries: list(library),
    album,
    albums: list(album),
    gallery,
    galleries: list(gallery),
    media,
    mediaPage: page(media),
    recipient,
    recipients: list(recipient),
    recipientDetail,
    activity: page(z.unknown()),
    access,
    accesses: list(access),
    translations,

    // Links, recipients' avatars and notifications.
    lastUsedLink: z.nullable(record({ capabilities: z.array(text), requiresIdentity: flag, entryPointType: text })),
    shortLink,
    shortLinks: z.array(shortLink),
    notification,
    notifications: page(notification),

    // Sections of libraries, albums and galleries.
    password,
    approvals: z.array(approval),
    watchers: z.array(watcher),
    feedback: page(feedbackItem),
    libraryActivity: page(activityItem),
    video,

    // Licences and publications, numbers and the plan.
    license,
    licenses: z.array(license),
    licenseChoice: doc({ licenseId: optionalText }),
    publication,
    publicationDetail,
    publications: page(publication),
    metrics: record({
      range: text,
      funnel: record({ sent: count, opened: count, viewed: count, downloaded: count }),
      publications: record({ published: count, publishing: count, stuck: count, abandoned: count }),
    }),
    usage: record({ planId: text, planName: text, usedBytes: count, limitBytes: count, renewsAt: z.nullable(time) }),
    plans: z.array(plan),
    billingPage: record({ url: z.string().check(z.startsWith('https://')) }),

    // What recipients see of the studio.
    profile: doc({ studioName: text, email: optionalText, phone: optionalText, website: optionalText, description: optionalText }),
    socialLinks: doc({ links: z.array(record({ kind: text, url: text })) }),
    branding: doc({ accentColor: optionalText, hasLogo: flag }),
    address: doc({ slug: text }),
    watermark: doc({ enabled: flag, text: optionalText, position: text, opacity: count, hasMark: flag, hasPreviewMark: flag }),
    commentVisibility: doc({ visibility: text }),
    downloadIdentity: doc({ askForName: flag, askForEmail: flag }),
    highlightRule: doc({ rule: text }),
    photoGrouping: doc({ grouping: text }),
    linkPreview: doc({ title: optionalText, description: optionalText, hasImage: flag }),
    updateNotice: switchable,
    videoDownload: doc({ enabled: flag }),
    aboutText: doc({ text: optionalText }),
    switchable,

    // The card, people, add-ons and the calendar.
    card: doc({ displayName: text, headline: optionalText, photos: z.array(record({ id: text, position: count })), hasAvatar: flag }),
    people: z.array(seat),
    seat,
    pluginCredentials: z.array(pluginCredential),
    pluginCredential,
    newPluginCredential: record({ credential: pluginCredential, token: text }),
    calendarSettings: doc({ timezone: text, bookingEnabled: flag, feedUrl: optionalText }),
    sessionTypes: z.array(sessionType),
    sessionType,
    calendarEvents: z.array(calendarEvent),
    calendarEvent,
    bookings: z.array(booking),
    booking,
    inquiries: z.array(inquiry),
    inquiry,

    // The account, studios and onboarding.
    me: record({
      id: text,
      email: text,
      displayName: text,
      hasPassword: flag,
      pendingEmail: optionalText,
      closeRequestedAt: z.nullable(time),
      revision: count,
    }),
    sessions: z.array(record({ id: text, device: text, current: flag, createdAt: time, lastSeenAt: z.nullable(time) })),
    revoked: record({ revoked: count }),
    invitationOffer: record({ tenantId: text, studioName: text, role: text, invitedBy: text }),
    supportMessage: record({ id: text, createdAt: time }),
    nothing: z.undefined(),
  };
}

export const contracts = buildContracts(false);
// A list page whose items are read one by one (see `readable`).
export const pageOfAny = z.object({ items: z.array(z.unknown()), nextCursor: optionalText });
export type ContractName = keyof typeof contracts;

// The items of a list that fit `item`, and how many did not: an item that
// cannot be read is left out, never the list around it.
export function readable<T extends z.ZodMiniType>(item: T, items: unknown[]): { items: z.infer<T>[]; unreadable: number } {
  const kept: z.infer<T>[] = [];
  for (const candidate of items) {
    const parsed = item.safeParse(candidate);
    if (parsed.success) kept.push(parsed.data);
  }
  return { items: kept, unreadable: items.length - kept.length };
}

export type Library = z.infer<typeof contracts.library>;
export type Album = z.infer<typeof contracts.album>;
export type Gallery = z.infer<typeof contracts.gallery>;
export type Media = z.infer<typeof contracts.media>;
export type Recipient = z.infer<typeof contracts.recipient>;
export type Access = z.infer<typeof contracts.access>;
export type Session = z.infer<typeof contracts.session>;
export type License = z.infer<typeof contracts.license>;
export type Publication = z.infer<typeof contracts.publication>;
export type Seat = z.infer<typeof contracts.seat>;
