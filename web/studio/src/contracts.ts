// The shapes of the service's answers, checked on every answer the page reads.
// The page parses loosely (unknown members are dropped); the contract test
// builds the same shapes strictly, so a member the service adds or renames shows
// up there first.
import { z } from 'zod';

// The page's policy forbids eval; Zod must not compile parsers at run time.
z.config({ jitless: true });

const text = z.string();
const optionalText = z.string().nullable();
const count = z.number().int();
const time = z.string();

export function buildContracts(strict: boolean) {
  const record = <T extends z.ZodRawShape>(shape: T) => (strict ? z.strictObject(shape) : z.object(shape));

  // Lists come as a bare array or as one page with the cursor of the next.
  const page = <T extends z.ZodType>(item: T) => record({ items: z.array(item), nextCursor: optionalText });
  const list = <T extends z.ZodType>(item: T) => z.union([z.array(item), page(item)]);

  const password = record({ enabled: z.boolean(), revision: count });
  const cover = {
    coverMediaId: optionalText,
    coverPhotoUid: optionalText.optional(),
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
    createdAt: time.optional(),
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
    createdAt: time.optional(),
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
    selectionLimit: count.nullable(),
    answersLockedAt: time.nullable(),
    approval: z.unknown(),
    opensOn: text,
    createdAt: time.optional(),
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
    width: count.nullable(),
    height: count.nullable(),
    position: count,
    revision: count,
    caption: optionalText,
    highlighted: z.boolean(),
    createdAt: time,
    updatedAt: time,
    deletedAt: time.nullable(),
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
    startsAt: time.nullable(),
    expiresAt: time.nullable(),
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
    revokedAt: time.nullable(),
    createdAt: time,
    state: z.enum(['active', 'blocked', 'expired', 'scheduled', 'revoked']),
  });

  const recipientDetail = record({
    recipient,
    accesses: z.array(access),
    libraries: z.array(z.unknown()),
    albums: z.array(z.unknown()),
    activity: record({ photoDownloads: count, galleryDownloads: count, lastSeenAt: time.nullable() }),
  });

  const translation = record({ locale: text, field: text, value: text });
  const translations = record({ translations: z.array(translation) });

  const studio = record({ tenantId: text, studioName: text, slug: text, role: text });
  const session = record({
    tenantId: text,
    studioName: text,
    slug: text,
    role: text,
    user: record({ id: text, email: text, displayName: text }),
  });

  const storage = record({ usedBytes: count, limitBytes: count });

  const onboarding = record({ finished: z.boolean(), step: count });
  const dashboardGallery = record({ libraryId: text, albumId: text, galleryId: text, title: text });
  const dashboard = record({
    needsHand: record({
      stuckPublications: z.array(record({ publicationId: text, ...dashboardGallery.shape })),
      expiringLinks: z.array(record({ accessId: text, libraryId: text, title: optionalText, expiresAt: time })),
    }),
    week: record({ newPhotos: count, linkOpens: count, downloads: count, hearts: count, comments: count }),
    openQuestions: z.array(record({ kind: text, answers: count, ...dashboardGallery.shape })),
    latest: z.array(record({ kind: text, who: text, text: text, at: time, ...dashboardGallery.shape })),
  });

  return {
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
    session,
    memberships: z.array(studio),
    storage,
    onboarding,
    dashboard,
    nothing: z.undefined(),
  };
}

export const contracts = buildContracts(false);
export type ContractName = keyof typeof contracts;

// Every answer the page accepts: "data" of the expected shape and "meta" with a
// text "correlationId".
export function envelope<T extends z.ZodType>(data: T, strict = false) {
  const meta = z.object({ correlationId: z.string() });
  return strict
    ? z.strictObject({ data, meta: z.strictObject({ correlationId: z.string() }) })
    : z.object({ data, meta });
}

export type Library = z.infer<typeof contracts.library>;
export type Album = z.infer<typeof contracts.album>;
export type Gallery = z.infer<typeof contracts.gallery>;
export type Media = z.infer<typeof contracts.media>;
export type Recipient = z.infer<typeof contracts.recipient>;
export type Access = z.infer<typeof contracts.access>;
export type Session = z.infer<typeof contracts.session>;
