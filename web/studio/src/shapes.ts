// The shapes of the service's answers, checked on every answer the page reads,
// and the ones the frame and the first screen read (contracts.ts holds the
// others, which load with the screens). The page parses loosely (unknown
// members are dropped); the contract test builds the same shapes strictly, so
// a member the service adds or renames shows up there first.
import { z } from 'zod/mini';

// The page's policy forbids eval; Zod must not compile parsers at run time.
z.config({ jitless: true });

export const text = z.string();
export const optionalText = z.nullable(z.string());
export const count = z.int();
export const time = z.string();

// An object of the service: strict for the contract test, else loose.
export const recordOf =
  (strict: boolean) =>
  <T extends z.core.$ZodLooseShape>(shape: T) =>
    strict ? z.strictObject(shape) : z.object(shape);

export function buildFrameContracts(strict: boolean) {
  const record = recordOf(strict);
  const studio = record({ tenantId: text, studioName: text, slug: text, role: text });
  const session = record({
    tenantId: text,
    studioName: text,
    slug: text,
    role: text,
    user: record({ id: text, email: text, displayName: text }),
  });
  const storage = record({ usedBytes: count, limitBytes: count });
  // A new studio's two steps: 1 its name, 2 its address; `finished` once both are done.
  const onboarding = record({ finished: z.boolean(), step: count, studioName: optionalText, revision: count });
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
  const integration = record({ id: text, name: text, status: text, installed: z.boolean() });

  return { session, memberships: z.array(studio), storage, onboarding, dashboard, integrations: z.array(integration), integration, studio };
}

export const frameContracts = buildFrameContracts(false);

// Every answer the page accepts: "data" of the expected shape and "meta" with a
// text "correlationId".
export function envelope<T extends z.ZodMiniType>(data: T, strict = false) {
  const meta = z.object({ correlationId: z.string() });
  return strict
    ? z.strictObject({ data, meta: z.strictObject({ correlationId: z.string() }) })
    : z.object({ data, meta });
}
