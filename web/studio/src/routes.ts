// Every service route the page calls, with sample ids and a sample body, in an
// order that the development service's studio can answer one after another
// (reads first, then writes, removals last). The build exports it as JSON for
// the program's own tests: each path must pass the program's proxy, and each
// read the screens make offline must be one the program's mirror keeps.
import type { ContractName } from './contracts';
import { derivedId } from './ids';
import { api, paths, type ScopedSetting, type StudioSetting } from './paths';
import { settingContract } from './reads';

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
  // The body is an image's bytes (a small PNG), not JSON; its operation key
  // goes in the "x-quillaron-operation-key" header.
  image?: boolean;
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

// The families beyond the library tree, run after the entries above against the
// same studio: reads, then writes, then removals.
const scopedSettings: ScopedSetting[] = [
  'watermark',
  'download-identity',
  'comment-visibility',
  'photo-grouping',
  'og',
  'about-text',
  'video-download',
  'update-notice',
  'license',
  'download-thanks',
];
const studioSettings: StudioSetting[] = [
  'watermark',
  'comment-visibility',
  'download-identity',
  'highlight-rule',
  'photo-grouping',
  'og',
  'update-notice',
  'video-download',
];

export const familySample = {
  accessId: derivedId('access', 'route-table-family-link'),
  credentialId: derivedId('credential', 'route-table-family-link'),
  licenseId: '7a8b9c0d-0001-4a00-8000-00000000f001',
  otherLicenseId: '7a8b9c0d-0002-4a00-8000-00000000f002',
  publishedPublicationId: '8b9c0d1e-0001-4b00-8000-00000000e001',
  stuckPublicationId: '8b9c0d1e-0002-4b00-8000-00000000e002',
  abandonedPublicationId: '8b9c0d1e-0003-4b00-8000-00000000e003',
  failedNotificationId: '4e5f6071-0002-4e00-8000-00000000e102',
  assistantId: '9a8b7c6d-0002-4a00-8000-00000000a002',
  collaboratorId: '9a8b7c6d-0004-4a00-8000-00000000a004',
  invitationId: '9a8b7c6d-0003-4a00-8000-00000000a003',
  cardPhotoId: '8c9d0e1f-0001-4a00-8000-00000000c001',
  pluginCredentialId: '0c1d2e3f-0001-4c00-8000-00000000d001',
  bookingId: '1b2c3d4e-0003-4b00-8000-00000000b003',
  inquiryId: '1b2c3d4e-0004-4b00-8000-00000000b004',
  otherSessionId: '2c3d4e5f-0002-4c00-8000-00000000c102',
  secondTenantId: '8b2e4d6f-3c5a-4b7d-9f1e-2a3b4c5d6e7f',
  invitationToken: 'invite-demo-token',
};
const fs = familySample;
const link = { ...tree, accessId: fs.accessId, credentialId: fs.credentialId };
const X = '{accessId}';
const C = '{credentialId}';
const R = '{recipientId}';
const read = (name: string, template: string, contract: ContractName, params: Record<string, string> = {}, offline = false): RouteEntry => ({
  name,
  method: 'GET',
  template,
  params,
  contract,
  ...(offline ? { offline } : {}),
});

const familyReads: RouteEntry[] = [
  read('last link choices', api.lastUsedLink, 'lastUsedLink'),
  read('short links', api.shortLinks(L), 'shortLinks', tree, true),
  read('recipient notifications', api.recipientNotifications(R), 'notifications', { recipientId: sample.recipientId }),
  read('approvals', api.approvals(L, A, G), 'approvals', tree, true),
  read('watchers', api.watchers(L, A), 'watchers', tree, true),
  read('library feedback', api.feedback(L), 'feedback', tree, true),
  read('album feedback', api.feedback(L, A), 'feedback', tree, true),
  read('gallery feedback', api.feedback(L, A, G), 'feedback', tree, true),
  read('library activity', api.libraryActivity(L), 'libraryActivity', tree),
  ...scopedSettings.flatMap((name) => [
    read(`library ${name}`, api.setting(name, L), settingContract[name], tree, true),
    read(`album ${name}`, api.setting(name, L, A), settingContract[name], tree, true),
    read(`gallery ${name}`, api.setting(name, L, A, G), settingContract[name], tree, true),
  ]),
  read('library tip-jar', api.setting('tip-jar', L), 'switchable', tree, true),
  read('licenses', api.licenses, 'licenses', {}, true),
  read('archived licenses', api.licensesWithStatus('archived'), 'licenses'),
  read('all licenses', api.licensesWithStatus('all'), 'licenses'),
  read('publications', api.publications, 'publications', {}, true),
  read('publication', api.publication('{publicationId}'), 'publicationDetail', { publicationId: fs.stuckPublicationId }),
  read('metrics', api.metrics('30d'), 'metrics'),
  read('usage', api.usage, 'usage', {}, true),
  read('plans', api.plans, 'plans', {}, true),
  read('profile', api.profile, 'profile', {}, true),
  read('social links', api.socialLinks, 'socialLinks'),
  read('branding', api.branding, 'branding', {}, true),
  read('address', api.address, 'address', {}, true),
  ...studioSettings.map((name) => read(`studio ${name}`, api.studioSetting(name), settingContract[name], {}, true)),
  read('studio texts', paths.translations('tenant', 'self'), 'translations', {}, true),
  read('card', api.card, 'card', {}, true),
  read('people', api.people, 'people', {}, true),
  read('add-ons', api.integrations, 'integrations', {}, true),
  read('tip jar', api.addonSetting('tip-jar'), 'switchable', {}, true),
  read('download thanks', api.addonSetting('download-thanks'), 'switchable', {}, true),
  read('plug-in credentials', api.pluginCredentials, 'pluginCredentials', {}, true),
  read('calendar settings', api.calendarSettings, 'calendarSettings'),
  read('session types', api.calendar('session-types'), 'sessionTypes'),
  read('events', api.calendar('events'), 'calendarEvents'),
  read('bookings', api.calendar('bookings'), 'bookings'),
  read('inquiries', api.calendar('inquiries'), 'inquiries'),
  read('me', api.me, 'me', {}, true),
  read('sessions', api.sessions, 'sessions', {}, true),
];

const write = (
  name: string,
  method: RouteEntry['method'],
  template: string,
  contract: ContractName,
  params: Record<string, string>,
  body?: Record<string, unknown>,
): RouteEntry => ({ name, method, template, params, contract, body: { ...key(name.replace(/ /g, '-')), ...body } });
const image = (name: string, method: RouteEntry['method'], template: string, contract: ContractName, params: Record<string, string> = {}): RouteEntry => ({
  name,
  method,
  template,
  params,
  contract,
  image: true,
});

const familyWrites: RouteEntry[] = [
  write('family link', 'POST', paths.accesses(L), 'access', tree, { operationKey: 'route-table-family-link', title: 'Press' }),
  write('access code', 'POST', `${api.credential(L, X, C)}/code`, 'access', link, { enabled: true }),
  write('short link', 'POST', api.shortLink(L, X), 'shortLink', link),
  write('revoke short link', 'POST', `${api.shortLink(L, X)}/revoke`, 'shortLink', link),
  image('recipient avatar', 'PUT', api.recipientAvatar(R), 'recipient', { recipientId: sample.recipientId }),
  write('clear recipient avatar', 'DELETE', api.recipientAvatar(R), 'recipient', { recipientId: sample.recipientId }),
  write('retry notification', 'POST', api.retryNotification('{notificationId}'), 'notification', { notificationId: fs.failedNotificationId }),
  write('approvals album', 'POST', api.builtInAlbum(L, 'approvals'), 'album', tree),
  write('library password', 'PUT', api.passwordPolicy(L), 'password', tree, { expectedRevision: 0, password: 'anna2025' }),
  write('album password', 'PUT', api.passwordPolicy(L, A), 'password', tree, { expectedRevision: 0, password: 'anna2025' }),
  write('library watermark', 'PUT', api.setting('watermark', L), 'watermark', tree, { expectedRevision: 1, enabled: true }),
  image('library watermark mark', 'PUT', `${api.setting('watermark', L)}/mark`, 'watermark', tree),
  write('album about text', 'PUT', api.setting('about-text', L, A), 'aboutText', tree, { expectedRevision: 0, text: 'June, Kraków' }),
  write('gallery download identity', 'PUT', api.setting('download-identity', L, A, G), 'downloadIdentity', tree, {
    expectedRevision: 1,
    askForName: true,
  }),
  write('gallery license', 'PUT', api.setting('license', L, A, G), 'licenseChoice', tree, { expectedRevision: 0, licenseId: fs.otherLicenseId }),
  write('video', 'POST', api.videos(L, A, G), 'video', tree, { fileName: 'first-dance.mp4', sizeBytes: 52_000_000, contentType: 'video/mp4' }),
  write('video uploaded', 'POST', api.videoStatus(L, A, G, '{videoId}'), 'video', { ...tree, videoId: derivedId('video', 'route-table-video') }, {
    status: 'uploaded',
  }),
  write('new license', 'POST', api.licenses, 'license', {}, { title: 'Commercial', body: 'Use in advertising with consent.' }),
  write('edit license', 'PATCH', api.license('{licenseId}'), 'license', { licenseId: fs.otherLicenseId }, { expectedRevision: 1, title: 'Press and web' }),
  write('main license', 'PUT', api.mainLicense('{licenseId}'), 'license', { licenseId: fs.otherLicenseId }),
  write('abandon publication', 'POST', `${api.publication('{publicationId}')}/abandon`, 'publication', { publicationId: fs.stuckPublicationId }, {
    expectedRevision: 1,
  }),
  write('restore publication', 'POST', `${api.publication('{publicationId}')}/restore`, 'publication', { publicationId: fs.abandonedPublicationId }, {
    expectedRevision: 1,
  }),
  write('checkout', 'POST', api.checkout, 'billingPage', {}, { planId: 'pro' }),
  write('billing portal', 'POST', api.billingPortal, 'billingPage', {}),
  write('profile edit', 'PUT', api.profile, 'profile', {}, { expectedRevision: 1, phone: '+48 600 000 000' }),
  write('social links edit', 'PUT', api.socialLinks, 'socialLinks', {}, { expectedRevision: 1, links: [] }),
  write('branding edit', 'PUT', api.branding, 'branding', {}, { expectedRevision: 1, accentColor: '#8a4b2f' }),
  image('logo', 'PUT', api.logo, 'branding'),
  write('address edit', 'PUT', api.address, 'address', {}, { slug: 'demo-studio' }),
  ...studioSettings.map((name) => write(`studio ${name} edit`, 'PUT', api.studioSetting(name), settingContract[name], {}, { expectedRevision: 1 })),
  write('studio texts edit', 'PUT', paths.translations('tenant', 'self'), 'translations', {}, {
    fields: ['studioName'],
    translations: [{ locale: 'en', field: 'studioName', value: 'Demo Studio' }],
  }),
  image('watermark mark', 'PUT', api.watermarkMark, 'watermark'),
  image('watermark preview mark', 'PUT', api.watermarkPreviewMark, 'watermark'),
  image('link preview image', 'PUT', api.linkPreviewImage, 'linkPreview'),
  image('card photo', 'POST', api.cardPhotos, 'card'),
  write('remove card photo', 'DELETE', api.cardPhoto('{photoId}'), 'card', { photoId: fs.cardPhotoId }),
  image('card avatar', 'PUT', api.cardAvatar, 'card'),
  write('clear card avatar', 'DELETE', api.cardAvatar, 'card', {}),
  write('invite', 'POST', api.invitations, 'seat', {}, { email: 'new@example.test', role: 'assistant' }),
  write('change role', 'PUT', `${api.person('{personId}')}/role`, 'seat', { personId: fs.assistantId }, { expectedRevision: 1, role: 'collaborator' }),
  write('install add-on', 'PUT', api.install('tip-jar'), 'integration', {}, { installed: true }),
  write('tip jar edit', 'PUT', api.addonSetting('tip-jar'), 'switchable', {}, { expectedRevision: 0, enabled: true }),
  write('download thanks edit', 'PUT', api.addonSetting('download-thanks'), 'switchable', {}, { expectedRevision: 0, message: 'Thank you!' }),
  write('new plug-in credential', 'POST', api.pluginCredentials, 'newPluginCredential', {}, { label: 'Laptop' }),
  write('revoke plug-in credential', 'POST', api.pluginCredential('{credentialId}'), 'pluginCredential', { credentialId: fs.pluginCredentialId }, {
    status: 'revoked',
  }),
  write('calendar settings edit', 'PUT', api.calendarSettings, 'calendarSettings', {}, { expectedRevision: 1, bookingEnabled: true }),
  write('calendar feed', 'POST', api.calendarFeed, 'calendarSettings', {}),
  write('new event', 'POST', api.calendar('events'), 'calendarEvent', {}, {
    title: 'Engagement shoot',
    startsAt: '2025-05-01T15:00:00.000Z',
    endsAt: '2025-05-01T17:00:00.000Z',
  }),
  write('new session type', 'POST', api.calendar('session-types'), 'sessionType', {}, { name: 'Mini session', durationMinutes: 20 }),
  write('confirm booking', 'PATCH', api.calendarItem('bookings', '{bookingId}'), 'booking', { bookingId: fs.bookingId }, {
    expectedRevision: 1,
    status: 'confirmed',
  }),
  write('answer inquiry', 'PATCH', api.calendarItem('inquiries', '{inquiryId}'), 'inquiry', { inquiryId: fs.inquiryId }, {
    expectedRevision: 1,
    status: 'answered',
  }),
  write('my name', 'PUT', api.myName, 'me', {}, { displayName: 'Ola Fotografka' }),
  write('my email', 'PUT', api.myEmail, 'me', {}, { email: 'ola@example.test' }),
  write('confirm email', 'POST', api.confirmEmail, 'me', {}, { token: derivedId('email-change', 'route-table-my-email') }),
  write('password', 'PUT', api.password, 'nothing', {}, { newPassword: 'a long new password' }),
  write('invitation offer', 'POST', api.invitationOffer, 'invitationOffer', {}, { token: fs.invitationToken }),
  write('accept invitation', 'POST', api.acceptInvitation, 'studio', {}, { token: fs.invitationToken }),
  write('new studio', 'POST', api.studios, 'studio', {}, { studioName: 'Side Project' }),
  write('onboarding edit', 'PUT', api.onboarding, 'onboarding', {}, { expectedRevision: 2, studioName: 'Demo Studio' }),
  write('support message', 'POST', api.supportMessages, 'supportMessage', {}, { subject: 'Hello', message: 'A question about plans.' }),
];

const familyRemovals: RouteEntry[] = [
  write('clear library password', 'DELETE', api.passwordPolicy(L), 'password', tree, { expectedRevision: 1 }),
  write('clear album password', 'DELETE', api.passwordPolicy(L, A), 'password', tree, { expectedRevision: 1 }),
  write('withdraw invitation', 'DELETE', api.invitation('{invitationId}'), 'nothing', { invitationId: fs.invitationId }),
  write('remove person', 'DELETE', api.person('{personId}'), 'nothing', { personId: fs.collaboratorId }),
  write('hand over ownership', 'POST', `${api.person('{personId}')}/ownership`, 'seat', { personId: fs.assistantId }),
  write('remove event', 'DELETE', api.calendarItem('events', '{eventId}'), 'nothing', { eventId: derivedId('calendar/events', 'route-table-new-event') }),
  write('end session', 'DELETE', api.session('{sessionId}'), 'nothing', { sessionId: fs.otherSessionId }),
  write('revoke other sessions', 'POST', api.revokeOtherSessions, 'revoked', {}),
  write('remove calendar feed', 'DELETE', api.calendarFeed, 'calendarSettings', {}),
  write('leave studio', 'POST', api.leaveStudio, 'nothing', {}, { tenantId: fs.secondTenantId }),
  write('close account', 'POST', api.closeAccount, 'me', {}, { confirm: 'ola@example.test' }),
];

routeTable.push(...familyReads, ...familyWrites, ...familyRemovals);

// The entry's path with its sample ids in place.
export function samplePath(entry: RouteEntry): string {
  return entry.template.replace(/\{(\w+)\}/g, (_, name: string) => {
    const value = entry.params[name];
    if (value === undefined) throw new Error(`${entry.name}: no sample for ${name}`);
    return value;
  });
}
