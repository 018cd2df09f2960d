// @vitest-environment happy-dom
// The screens as a person uses them, in a document: every field of every form
// found by its label, menus and dialogs by the keyboard (focus in, Escape out,
// focus back), a screen that throws caught by its boundary while the rail and
// the footer stay, and the lists of the program's local endpoints as the
// screens poll them.
import type { QueryClient } from '@tanstack/react-query';
import { cleanup, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { computeAccessibleName } from './support/names';
import type { ReactNode } from 'react';
import { Route, Routes } from 'react-router-dom';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Footer } from '../src/app/footer';
import { Lightroom } from '../src/app/lightroom';
import { MainLayout, Rail, STORED_RAIL } from '../src/app/layout';
import { local, type CallLocal, type LocalAnswer } from '../src/app/local';
import { elementContext } from '../src/app/mark_badge';
import { ContextMenu } from '../src/app/marks';
import { ScreenView } from '../src/app/screens';
import type { DesktopState } from '../src/desktop';
import { api, paths } from '../src/paths';
import { mediaListKey } from '../src/reads';
import { sample } from '../src/routes';
import { AccountScreen } from '../src/screens/account';
import { AddonsScreen } from '../src/screens/addons';
import { Album } from '../src/screens/album';
import { CalendarScreen } from '../src/screens/calendar';
import { CardScreen } from '../src/screens/card';
import { Gallery } from '../src/screens/gallery';
import type { Kit } from '../src/screens/kit';
import { PhotoThumb } from '../src/screens/tiles';
import { Libraries } from '../src/screens/libraries';
import { Library } from '../src/screens/library';
import { LicensesScreen } from '../src/screens/licenses';
import { LinksScreen } from '../src/screens/links';
import { MetricsScreen } from '../src/screens/metrics';
import { OnboardingScreen } from '../src/screens/onboarding';
import { PeopleScreen } from '../src/screens/people';
import { RecipientsScreen } from '../src/screens/recipients';
import { StudioSettingsScreen } from '../src/screens/studio_settings';
import { Studios } from '../src/screens/studios';
import { useUploads, Waiting } from '../src/screens/uploads';
import { folderList, galleryUploads } from '../src/app/local_lists';
import { CONTROL_CLASSES, controlsOutsideComponents } from './support/look';
import { onScreen, type ScreenOptions } from './support/screen';

afterEach(() => {
  cleanup();
  localStorage.clear();
});

const L = sample.libraryId;
const A = sample.albumId;
const G = sample.galleryId;
const password = { enabled: false, revision: 0 };
const library = { id: L, title: 'Weddings', status: 'active', revision: 3, mediaCount: 12, albumCount: 1, password };
const album = { id: A, libraryId: L, title: 'Anna & Tom', status: 'active', revision: 2, galleryRevision: 4, mediaCount: 12, password };
const gallery = { id: G, libraryId: L, albumId: A, title: 'Ceremony', visibility: 'private', downloadsEnabled: true, revision: 5, mediaRevision: 7, mediaCount: 1 };
const photo = { id: 'm1', fileName: 'first-dance.jpg', caption: null, revision: 1, highlighted: false };
const recipient = { id: sample.recipientId, displayName: 'Anna Nowak', email: 'anna@example.test', organization: null, note: null, phone: null, whatsapp: null, hasAvatar: false, status: 'active', revision: 1 };
const access = {
  accessId: sample.accessId,
  credentialId: sample.credentialId,
  libraryId: L,
  title: "Anna's link",
  recipientIds: [sample.recipientId],
  status: 'active',
  state: 'active',
  accessCode: null,
  linkUrl: null,
  expiresAt: null,
  revision: 1,
};
const license = { id: 'lic-1', title: 'Personal use', body: 'For the couple.', status: 'active', isMain: true, revision: 1 };
const page = (items: unknown[]) => ({ items, nextCursor: null });
const watermark = { enabled: false, text: null, position: 'bottom-right', opacity: 60, hasMark: false, hasPreviewMark: false, revision: 1 };

type Shown = { kit: Kit; queries: QueryClient; user: ReturnType<typeof userEvent.setup> };

// Shows `node` at `at` (matched by `route`) with the answers in the cache.
function show(node: ReactNode, options: ScreenOptions = {}): Shown {
  const { element, kit, queries } = onScreen(node, options);
  const user = userEvent.setup();
  render(element);
  return { kit, queries, user };
}

// Every control of the document that takes input, and those no one could name.
const controls = () => Array.from(document.body.querySelectorAll<HTMLElement>('input, select, textarea, button'));
const unnamed = () => controls().filter((control) => computeAccessibleName(control).trim() === '').map((control) => control.outerHTML.slice(0, 120));

// What to open before the fields show: a button by its name, or another role and name (a tab, a menu item).
type Opener = string | ['tab' | 'menuitem', string];
type FormCase = { name: string; node: ReactNode; at?: string; route?: string; answers?: ScreenOptions['answers']; state?: Partial<DesktopState>; open?: Opener[]; labels: string[] };

const tree = `/libraries/${L}/albums/${A}`;
const forms: FormCase[] = [
  { name: 'Libraries', node: <Libraries />, answers: { [paths.libraries]: [library] }, labels: ['Title of the new library', 'Show archived libraries'] },
  {
    name: 'Library: renaming it',
    node: <Library />,
    at: `/libraries/${L}`,
    route: '/libraries/:libraryId',
    answers: { [paths.library(L)]: library, [paths.albums(L)]: [album] },
    open: ['Rename…'],
    labels: ['New title'],
  },
  {
    name: 'Library: a new album',
    node: <Library />,
    at: `/libraries/${L}`,
    route: '/libraries/:libraryId',
    answers: { [paths.library(L)]: library, [paths.albums(L)]: [album] },
    labels: ['Title of the new album'],
  },
  {
    name: 'Library: a new link',
    node: <Library />,
    at: `/libraries/${L}`,
    route: '/libraries/:libraryId',
    answers: { [paths.library(L)]: library, [paths.albums(L)]: [album], [paths.accesses(L)]: [], [paths.recipients]: page([recipient]), [api.lastUsedLink]: null },
    open: [['tab', 'Recipient links']],
    labels: ['Title of the link', 'Who gets it', 'Valid until'],
  },
  {
    name: 'Library: its settings',
    node: <Library />,
    at: `/libraries/${L}`,
    route: '/libraries/:libraryId',
    answers: {
      [paths.library(L)]: library,
      [paths.albums(L)]: [album],
      [api.setting('watermark', L)]: watermark,
      [api.setting('license', L)]: { licenseId: null, revision: 1 },
      [api.setting('download-identity', L)]: { askForName: true, askForEmail: false, revision: 1 },
      [api.licenses]: [license],
    },
    open: [['tab', 'Settings']],
    labels: ['New password', 'On', 'Text', 'Position', 'Opacity (%)', 'Ask for the name', 'Ask for the e-mail address', 'New image for “Watermark mark”', 'Licence'],
  },
  {
    name: 'Album: renaming it',
    node: <Album />,
    at: tree,
    route: '/libraries/:libraryId/albums/:albumId',
    answers: { [paths.album(L, A)]: album, [paths.galleries(L, A)]: [gallery] },
    open: ['Rename…'],
    labels: ['New title'],
  },
  {
    name: 'Album: a new gallery, a folder',
    node: <Album />,
    at: tree,
    route: '/libraries/:libraryId/albums/:albumId',
    answers: { [paths.album(L, A)]: album, [paths.galleries(L, A)]: [gallery] },
    labels: ['Title of the new gallery', 'Include sub-folders'],
  },
  ...(
    [
      ['renaming it', ['Rename…'], ['New title']],
      ["a photo's caption, from the photo's menu", ['Actions for first-dance.jpg', ['menuitem', 'Caption…']], ['Caption of first-dance.jpg']],
      ['its settings', [['tab', 'Settings']], ['Visibility', 'Downloads allowed', 'Add a video']],
    ] as [string, Opener[], string[]][]
  ).map(([name, open, labels]) => ({
    name: `Gallery: ${name}`,
    node: <Gallery />,
    at: `${tree}/galleries/${G}`,
    route: '/libraries/:libraryId/albums/:albumId/galleries/:galleryId',
    answers: [
      [[paths.gallery(L, A, G)], gallery],
      [mediaListKey(L, A, G, 'ready'), { items: [photo], unreadable: 0 }],
    ] as [readonly unknown[], unknown][],
    open,
    labels,
  })),
  {
    name: 'Calendar',
    node: <CalendarScreen />,
    answers: {
      [api.integrations]: [{ id: 'calendar', name: 'Calendar', status: 'available', installed: true }],
      [api.calendarSettings]: { timezone: 'Europe/Warsaw', bookingEnabled: true, feedUrl: null, revision: 1 },
      [api.calendar('events')]: [],
      [api.calendar('session-types')]: [],
    },
    labels: ['Title of the event', 'Starts', 'Ends', 'Name of the session type', 'Length in minutes', 'Time zone', 'Bookings open', 'Calendar feed address'],
  },
  {
    name: 'Recipients',
    node: <RecipientsScreen />,
    at: '/recipients',
    route: '/recipients',
    answers: { [paths.recipients]: page([recipient]) },
    labels: ['Name', 'E-mail', 'Show archived'],
  },
  {
    name: 'A recipient',
    node: <RecipientsScreen />,
    at: `/recipients/${sample.recipientId}`,
    route: '/recipients/:recipientId',
    answers: {
      [paths.recipient(sample.recipientId)]: { recipient, accesses: [], activity: { photoDownloads: 1, galleryDownloads: 0, lastSeenAt: null } },
      [api.recipientActivity(sample.recipientId)]: page([]),
      [api.recipientNotifications(sample.recipientId)]: page([]),
    },
    labels: ['Name', 'E-mail', 'Organisation', 'Note', 'Phone', 'WhatsApp', 'New avatar'],
  },
  {
    name: 'Links: editing one',
    node: <LinksScreen />,
    answers: { [paths.libraries]: [library], [paths.recipients]: page([recipient]), [paths.accesses(L)]: [access], [api.shortLinks(L)]: [] },
    open: ['Edit'],
    labels: ['Title of the link', 'Valid until'],
  },
  {
    name: 'Licenses',
    node: <LicensesScreen />,
    at: '/licenses',
    route: '/licenses',
    answers: { [api.licenses]: [license] },
    labels: ['Archived licences', 'Title of the licence', 'Licence text'],
  },
  {
    name: 'A licence',
    node: <LicensesScreen />,
    at: '/licenses/lic-1',
    route: '/licenses/:licenseId',
    answers: { [api.licensesWithStatus('all')]: [license], [paths.libraries]: [] },
    labels: ['Title of the licence', 'Licence text'],
  },
  {
    name: 'Studio settings',
    node: <StudioSettingsScreen />,
    answers: {
      [api.profile]: { studioName: 'Demo', email: null, phone: null, website: null, description: null, revision: 1 },
      [api.branding]: { accentColor: null, hasLogo: false, revision: 1 },
      [api.socialLinks]: { links: [], revision: 1 },
      [api.address]: { slug: 'demo-studio', revision: 1 },
      [api.studioSetting('comment-visibility')]: { visibility: 'studio', revision: 1 },
      [api.studioSetting('highlight-rule')]: { rule: 'hearts', revision: 1 },
      [api.studioSetting('photo-grouping')]: { grouping: 'none', revision: 1 },
      [api.studioSetting('og')]: { title: null, description: null, hasImage: false, revision: 1 },
      [api.studioSetting('update-notice')]: { enabled: false, message: null, revision: 1 },
      [paths.translations('tenant', 'self')]: { translations: [] },
    },
    labels: [
      'Studio name',
      'Website',
      'Description',
      'Accent colour',
      'New image for “Logo”',
      'One link a line: its kind, a space and its address',
      'Address of the studio (after /s/)',
      'Who sees comments',
      'Rule',
      'Grouping',
      'Message',
      'New image for “Link preview image”',
      'Field to translate',
      'Language of the text',
      'Translated text',
      'Appearance',
      'Language',
    ],
  },
  {
    name: 'People',
    node: <PeopleScreen />,
    answers: {
      [api.people]: [{ id: 'p1', kind: 'member', displayName: 'Kuba', email: 'kuba@example.test', role: 'assistant', revision: 1 }],
      [paths.session]: { tenantId: sample.tenantId, role: 'owner', slug: 'demo-studio' },
    },
    labels: ['E-mail of the person to invite', 'Role', 'Role of Kuba'],
  },
  {
    name: 'Account',
    node: <AccountScreen />,
    answers: {
      [api.me]: { id: 'u', email: 'ola@example.test', displayName: 'Ola', hasPassword: true, pendingEmail: null, closeRequestedAt: null, revision: 1 },
      [api.sessions]: [],
      [paths.memberships]: [],
      [paths.session]: { tenantId: sample.tenantId },
    },
    labels: ['Your name', 'Your e-mail address', 'Current password', 'New password', 'Type your e-mail address', 'Subject', 'Your message'],
  },
  { name: 'Onboarding, its name', node: <OnboardingScreen />, answers: { [api.onboarding]: { finished: false, step: 1, studioName: null, revision: 1 } }, labels: ['Studio name'] },
  {
    name: 'Onboarding, its address',
    node: <OnboardingScreen />,
    answers: { [api.onboarding]: { finished: false, step: 2, studioName: 'Łódź Foto', revision: 2 } },
    labels: ['Address of the studio (after /s/)'],
  },
  { name: 'Metrics', node: <MetricsScreen />, labels: ['Period'] },
  { name: 'Card', node: <CardScreen />, answers: { [api.card]: { displayName: 'Demo', headline: null, photos: [], hasAvatar: false, revision: 1 } }, labels: ['New avatar', 'Add a photograph'] },
  { name: 'Your studios', node: <Studios />, answers: { [paths.memberships]: [], [paths.session]: { tenantId: sample.tenantId } }, labels: ['Name of the new studio'] },
  {
    name: 'The tip jar',
    node: <AddonsScreen />,
    at: '/addons/tip-jar',
    route: '/addons/:addonId',
    answers: {
      [api.integrations]: [{ id: 'tip-jar', name: 'Tip jar', status: 'available', installed: true }],
      [api.addonSetting('tip-jar')]: { enabled: true, message: null, revision: 1 },
      [api.addonSetting('download-thanks')]: { enabled: false, message: 'Thank you', revision: 1 },
    },
    labels: ['On', 'Message'],
  },
];

describe('every form of the screens', () => {
  it.each(forms)('$name: each field is found by its label, no control is left without a name, and each is a component', async ({ node, at, route, answers, state, open, labels }) => {
    const { user } = show(node, { at, route, answers, state });
    for (const opener of open ?? []) {
      const [role, name] = typeof opener === 'string' ? ['button' as const, opener] : opener;
      await user.click(await screen.findByRole(role, { name }));
    }
    for (const label of labels) expect((await screen.findAllByLabelText(label)).length, label).toBeGreaterThan(0);
    expect(unnamed()).toEqual([]);
    expect(controlsOutsideComponents(CONTROL_CLASSES, document.body)).toEqual([]);
  });

  it('names the lists of roles and ranges in words, not codes', async () => {
    show(<PeopleScreen />, { answers: { [api.people]: [], [paths.session]: { role: 'owner' } } });
    const role = await screen.findByLabelText('Role');
    expect(within(role).getAllByRole('option').map((o) => o.textContent)).toEqual(['Collaborator', 'Assistant']);
    cleanup();
    show(<MetricsScreen />, { locale: 'pl' });
    expect(within(await screen.findByLabelText('Okres')).getAllByRole('option').map((o) => o.textContent)).toEqual(['Ostatnie 7 dni', 'Ostatnie 30 dni', 'Ostatnie 90 dni']);
  });
});

describe('dialogs', () => {
  it('the photo viewer: focus moves in, Escape closes it, focus returns to the photo', async () => {
    const { user } = show(<PhotoThumb thumb="/t.jpg" original="/o.jpg" name="first-dance.jpg" />);
    const thumbnail = screen.getByRole('button', { name: 'first-dance.jpg' });
    await user.click(thumbnail);
    const dialog = await screen.findByRole('dialog', { name: 'first-dance.jpg' });
    expect((dialog as HTMLDialogElement).open).toBe(true);
    expect(dialog.contains(document.activeElement)).toBe(true);
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(thumbnail);
    // Its own button closes it the same way.
    await user.click(thumbnail);
    await user.click(within(await screen.findByRole('dialog')).getByRole('button', { name: 'Close' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(thumbnail);
  });

  it('the Lightroom request: shown modal with its code, Escape closes it and marks the request done', async () => {
    const challenge = 'ab12cd'.padEnd(64, '0');
    const calls: string[] = [];
    const call: CallLocal = async (path, options) => {
      calls.push(`${path} ${JSON.stringify(options?.json ?? null)}`);
      return { status: 200, json: {} };
    };
    const { user } = show(<Lightroom />, {
      state: { lightroomRequest: { challenge, pluginVersion: '1.0.0', deviceName: 'studio-pc' } },
      answers: {
        [paths.memberships]: [
          { tenantId: 't1', studioName: 'Demo', slug: 'demo', role: 'owner' },
          { tenantId: 't2', studioName: 'Second', slug: 'second', role: 'owner' },
        ],
        [paths.session]: { tenantId: 't1' },
      },
      kit: { local: call },
    });
    const dialog = await screen.findByRole('dialog', { name: 'Connect Lightroom Classic?' });
    expect(dialog.textContent).toContain('AB1-2CD');
    expect(within(dialog).getByLabelText('Studio')).toBeTruthy();
    expect(dialog.contains(document.activeElement)).toBe(true);
    await user.keyboard('{Escape}');
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    await waitFor(() => expect(calls).toContain(`${local.lightroomDone} {"challenge":"${challenge}"}`));
  });
});

describe('menus', () => {
  it("the connection widget's menu: opened from its button, moved through by the keyboard, closed by Escape with focus back", async () => {
    const calls: string[] = [];
    const call: CallLocal = async (path, options) => {
      calls.push(`${path} ${JSON.stringify(options?.json ?? null)}`);
      return null;
    };
    const { user, kit } = show(<Footer />, { state: { local: ['/v1/studio/libraries/x'] }, kit: { local: call } });
    const opener = screen.getByRole('button', { name: 'Online' });
    expect(opener.getAttribute('aria-haspopup')).toBe('menu');
    expect(opener.getAttribute('aria-expanded')).toBe('false');
    opener.focus();
    await user.keyboard('{Enter}');
    const menu = screen.getByRole('menu');
    expect(opener.getAttribute('aria-expanded')).toBe('true');
    expect(opener.getAttribute('aria-controls')).toBe(menu.id);
    const items = within(menu).getAllByRole('menuitem');
    expect(items.map((i) => i.textContent)).toEqual(['Synchronise everything (1)', 'Pause sending']);
    expect(document.activeElement).toBe(items[0]);
    await user.keyboard('{ArrowDown}');
    expect(document.activeElement).toBe(items[1]);
    await user.keyboard('{ArrowDown}');
    expect(document.activeElement).toBe(items[0]);
    await user.keyboard('{End}');
    expect(document.activeElement).toBe(items[1]);
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('menu')).toBeNull();
    expect(document.activeElement).toBe(opener);
    // Chosen by the keyboard, an item acts and focus returns to the button.
    await user.keyboard('{ArrowDown}');
    await user.keyboard('{ArrowDown}');
    await user.keyboard('{Enter}');
    await waitFor(() => expect(calls).toContain(`${local.pause} {"paused":true}`));
    expect(kit.readState).toHaveBeenCalled();
    expect(document.activeElement).toBe(opener);
  });

  it('the context menu: opened on an element, from the keyboard too, offers to synchronise a local one', async () => {
    const path = paths.library(L);
    const { user, kit } = show(
      <>
        <ul>
          <li {...elementContext(path)}>
            <a href="/libraries/x">Weddings</a>
          </li>
        </ul>
        <ContextMenu />
      </>,
      { state: { local: [path] } },
    );
    const link = screen.getByRole('link', { name: 'Weddings' });
    link.focus();
    // The menu key opens it at the focused element.
    link.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
    const menu = await screen.findByRole('menu', { name: 'Actions' });
    const synchronise = within(menu).getByRole('menuitem', { name: 'Synchronise' }) as HTMLButtonElement;
    expect(synchronise.disabled).toBe(false);
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('menu')).toBeNull();
    expect(document.activeElement).toBe(link);
    link.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
    await user.click(within(await screen.findByRole('menu')).getByRole('menuitem', { name: 'Synchronise' }));
    expect(kit.synchronise).toHaveBeenCalledWith(path);
  });
});

describe('a screen that throws', () => {
  it('is caught by its boundary: what failed and "Reload", while the rail and the footer stay; Reload shows it again', async () => {
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    let broken = true;
    function Fragile() {
      if (broken) throw new Error('the gallery list broke');
      return <h1>Galleries again</h1>;
    }
    try {
      const { user } = show(
        <Routes>
          <Route element={<MainLayout />}>
            <Route path="/" element={<ScreenView entry={{ path: '/', component: Fragile, title: 'dashboard' }} />} />
          </Route>
        </Routes>,
        { locale: 'pl' },
      );
      const alert = await screen.findByRole('alert');
      expect(alert.textContent).toContain('Nie udało się pokazać tego ekranu.');
      expect(alert.textContent).toContain('Co zawiodło: the gallery list broke');
      expect(screen.getByRole('navigation', { name: 'Sekcje studia' })).toBeTruthy();
      expect(screen.getByRole('button', { name: 'Regulamin' })).toBeTruthy();
      broken = false;
      await user.click(screen.getByRole('button', { name: 'Wczytaj ponownie' }));
      expect(await screen.findByRole('heading', { name: 'Galleries again' })).toBeTruthy();
      expect(screen.queryByRole('alert')).toBeNull();
    } finally {
      quiet.mockRestore();
    }
  });

  it('names the window after the screen, in the page language', async () => {
    show(<ScreenView entry={{ path: '/libraries', component: () => <p>list</p>, title: 'libraries' }} />, { locale: 'pl' });
    await waitFor(() => expect(document.title).toBe('Biblioteki · Quillaron Studio'));
  });
});

describe('the side rail', () => {
  it.each([
    ['open', '0', 'Libraries'],
    ['collapsed', '1', 'L'],
  ])('%s: its links are named by their whole label, the rail by its own', async (_name, stored, shown) => {
    localStorage.setItem(STORED_RAIL, stored);
    show(<Rail />);
    const rail = screen.getByRole('navigation', { name: 'Studio sections' });
    const link = within(rail).getByRole('link', { name: 'Libraries' });
    expect(link.textContent).toBe(shown);
    expect(unnamed()).toEqual([]);
  });
});

describe("the program's local lists", () => {
  it('keeps the folder records it can use and reads the rest of each as far as it goes', () => {
    const folders = folderList.parse({
      folders: [
        { id: 1, libraryId: L, albumId: A, galleryId: G, name: 'Shoot', path: '/home/ola/Shoot', paused: true, waiting: 3, sent: 'x', problem: 7 },
        { id: '2', libraryId: L, albumId: A, galleryId: G },
        { id: 3, libraryId: L, galleryId: G },
        null,
      ],
    }).folders;
    expect(folders).toEqual([
      { id: 1, libraryId: L, albumId: A, galleryId: G, name: 'Shoot', path: '/home/ola/Shoot', paused: true, problem: null, waiting: 3, sent: 0, changed: 0, gone: 0, refused: 0, refusedNames: 0, galleryTitle: null },
    ]);
    expect(folderList.parse({ folders: 'none' }).folders).toEqual([]);
    expect(galleryUploads.parse({ items: [{ id: 4, fileName: 'a.jpg' }, { id: 'x', fileName: 'b.jpg' }], sent: 'two' })).toEqual({
      items: [{ id: 4, fileName: 'a.jpg', mediaId: '', sizeBytes: 0, state: '', error: null, hasThumb: false, folderId: null }],
      rejected: [],
      sent: 0,
    });
  });

  it("tells each refused file once, and reloads the gallery's photos after more were sent", async () => {
    const answers: LocalAnswer[] = [
      { status: 200, json: { items: [{ id: 1, fileName: 'a.jpg', state: 'queued' }], rejected: [{ fileName: 'notes.txt', reason: 'unsupported' }], sent: 2 } },
      { status: 200, json: { items: [], rejected: [], sent: 3 } },
    ];
    const call: CallLocal = vi.fn(async () => answers.shift() ?? { status: 200, json: { items: [], rejected: [], sent: 3 } });
    const sent = vi.fn();
    function Harness() {
      const uploads = useUploads(G, sent);
      return <Waiting items={uploads.items} galleryLocal={false} reread={uploads.reread} />;
    }
    const { kit } = show(<Harness />, { kit: { local: call } });
    expect(await screen.findByText('a.jpg')).toBeTruthy();
    expect(kit.notices.get().map((n) => n.text)).toEqual(['“notes.txt”: Only JPEG, PNG and WebP photos can be sent this way.']);
    // Read again quickly while a photo waits: the next read has one more sent.
    await waitFor(() => expect(sent).toHaveBeenCalledOnce(), { timeout: 15_000 });
    expect(screen.queryByText('a.jpg')).toBeNull();
    expect(kit.notices.get()).toHaveLength(1);
    expect(call).toHaveBeenCalledWith(local.uploadsOfGallery(G));
  });
});
