// Every service route the page calls, with sample ids and a sample body, in an
// order that the development service's studio can answer one after another
// (reads first, then writes, removals last). The build exports it as JSON for
// the program's own tests: each path must pass the program's proxy, and each
// read the screens make offline must be one the program's mirror keeps.
import type { ContractName } from './contracts';
import { paths } from './paths';

export type RouteEntry = {
  name: string;
  method: 'GET' | 'POST' | 'PUT' | 'PATCH' | 'DELETE';
  // The path with "{name}" in place of each id, and its query when it has one.
  template: string;
  params: Record<string, string>;
  body?: Record<string, unknown>;
  // The shape of the answer's "data".
  contract: ContractName;
  // A read the screens make offline too, so the mirror must keep its path.
  offline?: boolean;
};

// Ids of the development service's studio.
export const sample = {
  tenantId: '7a1d3c5e-2b4f-4a6c-8e0d-1f2a3b4c5d6e',
  libraryId: '1a2b3c4d-0001-4a00-8000-000000000001',
  albumId: '2b3c4d5e-0011-4b00-8000-000000000011',
  galleryId: '3c4d5e6f-0111-4c00-8000-000000000111',
  secondGalleryId: '3c4d5e6f-0112-4c00-8000-000000000112',
  otherLibraryId: '1a2b3c4d-0002-4a00-8000-000000000002',
  otherAlbumId: '2b3c4d5e-0021-4b00-8000-000000000021',
  otherGalleryId: '3c4d5e6f-0211-4c00-8000-000000000211',
  mediaId: (n: number) => `4d5e6f70-${String(n).padStart(4, '0')}-4d00-8000-${String(n).padStart(12, '0')}`,
  recipientId: '5e6f7081-0001-4e00-8000-000000000001',
  archivedRecipientId: '5e6f7081-0002-4e00-8000-000000000002',
  accessId: '6f708192-0001-4f00-8000-000000000001',
  credentialId: '6f708192-0c01-4f00-8000-000000000c01',
};

const L = '{libraryId}';
const A = '{albumId}';
const G = '{galleryId}';
const M = '{mediaId}';
const tree = { libraryId: sample.libraryId, albumId: sample.albumId, galleryId: sample.galleryId };
const media = (n: number) => ({ ...tree, mediaId: sample.mediaId(n) });
const key = (name: string) => ({ operationKey: `route-table-${name}` });

export const routeTable: RouteEntry[] = [
  { name: 'session', method: 'GET', template: paths.session, params: {}, contract: 'session', offline: true },
  { name: 'memberships', method: 'GET', template: paths.memberships, params: {}, contract: 'memberships', offline: true },
  { name: 'storage', method: 'GET', template: paths.storage, params: {}, contract: 'storage', offline: true },
  { name: 'dashboard', method: 'GET', template: paths.dashboard, params: {}, contract: 'dashboard', offline: true },
  { name: 'onboarding', method: 'GET', template: paths.onboarding, params: {}, contract: 'onboarding', offline: true },
  { name: 'libraries', method: 'GET', template: paths.libraries, params: {}, contract: 'libraries', offline: true },
  { name: 'libraries with archived', method: 'GET', template: paths.librariesWithArchived, params: {}, contract: 'libraries', offline: true },
  { name: 'library', method: 'GET', template: paths.library(L), params: tree, contract: 'library', offline: true },
  { name: 'albums', method: 'GET', template: paths.albums(L), params: tree, contract: 'albums', offline: true },
  { name: 'albums with archived', method: 'GET', template: paths.albumsWithArchived(L), params: tree, contract: 'albums', offline: true },
  { name: 'album', method: 'GET', template: paths.album(L, A), params: tree, contract: 'album', offline: true },
  { name: 'galleries', method: 'GET', template: paths.galleries(L, A), params: tree, contract: 'galleries', offline: true },
  {
    name: 'galleries with archived',
    method: 'GET',
    template: paths.galleriesWithArchived(L, A),
    params: tree,
    contract: 'galleries',
    offline: true,
  },
  { name: 'gallery', method: 'GET', template: paths.gallery(L, A, G), params: tree, contract: 'gallery', offline: true },
  { name: 'photos', method: 'GET', template: paths.mediaPage(L, A, G, 'ready'), params: tree, contract: 'mediaPage', offline: true },
  { name: 'trash', method: 'GET', template: paths.mediaPage(L, A, G, 'deleted'), params: tree, contract: 'mediaPage', offline: true },
  { name: 'recipients', method: 'GET', template: paths.recipients, params: {}, contract: 'recipients', offline: true },
  { name: 'all recipients', method: 'GET', template: paths.recipientsWithStatus('all'), params: {}, contract: 'recipients' },
  { name: 'recipient', method: 'GET', template: paths.recipient('{recipientId}'), params: { recipientId: sample.recipientId }, contract: 'recipientDetail' },
  {
    name: 'recipient activity',
    method: 'GET',
    template: `${paths.recipient('{recipientId}')}/activity`,
    params: { recipientId: sample.recipientId },
    contract: 'activity',
  },
  { name: 'links', method: 'GET', template: paths.accesses(L), params: tree, contract: 'accesses', offline: true },
  { name: 'link', method: 'GET', template: paths.access(L, '{accessId}'), params: { ...tree, accessId: sample.accessId }, contract: 'access' },
  {
    name: 'library texts',
    method: 'GET',
    template: paths.translations('library', L),
    params: tree,
    contract: 'translations',
    offline: true,
  },

  { name: 'switch studio', method: 'POST', template: paths.switchStudio, params: {}, body: { tenantId: sample.tenantId }, contract: 'session' },
  { name: 'new library', method: 'POST', template: paths.libraries, params: {}, body: { ...key('library'), title: 'Events' }, contract: 'library' },
  {
    name: 'edit library',
    method: 'PATCH',
    template: paths.library(L),
    params: tree,
    body: { ...key('edit-library'), expectedRevision: 3, title: 'Weddings 2025' },
    contract: 'library',
  },
  { name: 'new album', method: 'POST', template: paths.albums(L), params: tree, body: { ...key('album'), title: 'Marta & Jan' }, contract: 'album' },
  {
    name: 'edit album',
    method: 'PATCH',
    template: paths.album(L, A),
    params: tree,
    body: { ...key('edit-album'), expectedRevision: 2, description: 'June' },
    contract: 'album',
  },
  {
    name: 'new gallery',
    method: 'POST',
    template: paths.galleries(L, A),
    params: tree,
    body: { ...key('gallery'), title: 'Reception' },
    contract: 'gallery',
  },
  {
    name: 'edit gallery',
    method: 'PATCH',
    template: paths.gallery(L, A, G),
    params: tree,
    body: { ...key('edit-gallery'), expectedRevision: 5, title: 'Vows' },
    contract: 'gallery',
  },
  {
    name: 'order galleries',
    method: 'POST',
    template: `${paths.gallery(L, A, G)}/position`,
    params: { ...tree, galleryId: sample.secondGalleryId },
    body: { ...key('order-galleries'), expectedRevision: 4, afterGalleryId: null },
    contract: 'album',
  },
  {
    name: 'order photos',
    method: 'POST',
    template: `${paths.mediaItem(L, A, G, M)}/position`,
    params: media(5),
    body: { ...key('order-photos'), expectedRevision: 7, afterMediaId: sample.mediaId(1) },
    contract: 'media',
  },
  {
    name: 'highlight',
    method: 'PUT',
    template: `${paths.gallery(L, A, G)}/highlight`,
    params: tree,
    body: { ...key('highlight'), source: 'media', subjectId: sample.mediaId(2), highlighted: true },
    contract: 'media',
  },
  {
    name: 'caption',
    method: 'PATCH',
    template: paths.mediaItem(L, A, G, M),
    params: media(3),
    body: { ...key('caption'), expectedRevision: 1, caption: 'Rings' },
    contract: 'media',
  },
  {
    name: 'trash photo',
    method: 'DELETE',
    template: paths.mediaItem(L, A, G, M),
    params: media(4),
    body: { ...key('trash'), expectedRevision: 1 },
    contract: 'media',
  },
  {
    name: 'restore photo',
    method: 'POST',
    template: `${paths.mediaItem(L, A, G, M)}/restore`,
    params: media(6),
    body: { ...key('restore'), expectedRevision: 1 },
    contract: 'media',
  },
  {
    name: 'new recipient',
    method: 'POST',
    template: paths.recipients,
    params: {},
    body: { ...key('recipient'), displayName: 'Ewa Zielińska', email: 'ewa@example.test' },
    contract: 'recipient',
  },
  {
    name: 'edit recipient',
    method: 'PATCH',
    template: paths.recipient('{recipientId}'),
    params: { recipientId: sample.recipientId },
    body: { ...key('edit-recipient'), expectedRevision: 1, note: 'Bride' },
    contract: 'recipient',
  },
  {
    name: 'new link',
    method: 'POST',
    template: paths.accesses(L),
    params: tree,
    body: { ...key('link'), title: 'Family', recipientIds: [sample.recipientId] },
    contract: 'access',
  },
  {
    name: 'edit link',
    method: 'PATCH',
    template: paths.access(L, '{accessId}'),
    params: { ...tree, accessId: sample.accessId },
    body: { ...key('edit-link'), expectedRevision: 1, title: 'Anna and family' },
    contract: 'access',
  },
  {
    name: 'block link',
    method: 'POST',
    template: `${paths.access(L, '{accessId}')}/credentials/{credentialId}/status`,
    params: { ...tree, accessId: sample.accessId, credentialId: sample.credentialId },
    body: { ...key('block-link'), status: 'blocked', expectedStatus: 'active' },
    contract: 'access',
  },
  {
    name: 'revoke link',
    method: 'POST',
    template: `${paths.access(L, '{accessId}')}/credentials/{credentialId}/revoke`,
    params: { ...tree, accessId: sample.accessId, credentialId: sample.credentialId },
    body: key('revoke-link'),
    contract: 'access',
  },
  {
    name: 'library texts edit',
    method: 'PUT',
    template: paths.translations('library', L),
    params: tree,
    body: { ...key('texts'), fields: ['title'], translations: [{ locale: 'de', field: 'title', value: ' Hochzeiten ' }] },
    contract: 'translations',
  },
  {
    name: 'remove recipient',
    method: 'DELETE',
    template: paths.recipient('{recipientId}'),
    params: { recipientId: sample.archivedRecipientId },
    body: key('remove-recipient'),
    contract: 'nothing',
  },
  {
    name: 'delete gallery',
    method: 'DELETE',
    template: paths.gallery(L, A, G),
    params: { libraryId: sample.otherLibraryId, albumId: sample.otherAlbumId, galleryId: sample.otherGalleryId },
    body: { ...key('delete-gallery'), expectedRevision: 5 },
    contract: 'gallery',
  },
  {
    name: 'delete album',
    method: 'DELETE',
    template: paths.album(L, A),
    params: { libraryId: sample.otherLibraryId, albumId: sample.otherAlbumId },
    body: { ...key('delete-album'), expectedRevision: 2 },
    contract: 'album',
  },
  {
    name: 'delete library',
    method: 'DELETE',
    template: paths.library(L),
    params: { libraryId: sample.otherLibraryId },
    body: { ...key('delete-library'), expectedRevision: 3 },
    contract: 'library',
  },
];

// The entry's path with its sample ids in place.
export function samplePath(entry: RouteEntry): string {
  return entry.template.replace(/\{(\w+)\}/g, (_, name: string) => {
    const value = entry.params[name];
    if (value === undefined) throw new Error(`${entry.name}: no sample for ${name}`);
    return value;
  });
}
