// The one place where screens join the application: each entry is a route
// (relative to the router's base), the component it shows and its name (the
// window's title). Screens of the main layout get the side rail and the
// footer; "bare" ones (the plan choice, the onboarding steps) get neither and
// no state poll. Every screen is shown inside a boundary of its own, so one
// that fails leaves the rest of the window usable. Each screen's code is loaded
// when it is first shown, so the page starts with the frame alone.
import { lazy, Suspense, useEffect, type ComponentType } from 'react';
import { matchPath } from 'react-router-dom';
import { useT } from '../screens/kit_core';
import { ScreenBoundary } from './boundary';
import type { PlainKey } from '../texts';

export type ScreenEntry = { path: string; component: ComponentType; title: PlainKey; layout?: 'main' | 'bare' };

// A screen's module, loaded on first need; `name` is the component it exports.
const load = <M extends Record<string, unknown>>(module: () => Promise<M>, name: keyof M & string): ComponentType =>
  lazy(async () => ({ default: (await module())[name] as ComponentType }));

const Dashboard = load(() => import('../screens/dashboard'), 'Dashboard');
const Libraries = load(() => import('../screens/libraries'), 'Libraries');
const Library = load(() => import('../screens/library'), 'Library');
const Album = load(() => import('../screens/album'), 'Album');
const Gallery = load(() => import('../screens/gallery'), 'Gallery');
const Folders = load(() => import('../screens/folders'), 'Folders');
const Studios = load(() => import('../screens/studios'), 'Studios');
const RecipientsScreen = load(() => import('../screens/recipients'), 'RecipientsScreen');
const LinksScreen = load(() => import('../screens/links'), 'LinksScreen');
const LicensesScreen = load(() => import('../screens/licenses'), 'LicensesScreen');
const PublicationScreen = load(() => import('../screens/publication'), 'PublicationScreen');
const MetricsScreen = load(() => import('../screens/metrics'), 'MetricsScreen');
const CalendarScreen = load(() => import('../screens/calendar'), 'CalendarScreen');
const CardScreen = load(() => import('../screens/card'), 'CardScreen');
const StudioSettingsScreen = load(() => import('../screens/studio_settings'), 'StudioSettingsScreen');
const UsageScreen = load(() => import('../screens/usage'), 'UsageScreen');
const PeopleScreen = load(() => import('../screens/people'), 'PeopleScreen');
const AddonsScreen = load(() => import('../screens/addons'), 'AddonsScreen');
const AccountScreen = load(() => import('../screens/account'), 'AccountScreen');
const InvitationScreen = load(() => import('../screens/invitation'), 'InvitationScreen');
const EmailChangeScreen = load(() => import('../screens/invitation'), 'EmailChangeScreen');
const OnboardingScreen = load(() => import('../screens/onboarding'), 'OnboardingScreen');

export const screens: ScreenEntry[] = [
  { path: '/', component: Dashboard, title: 'dashboard' },
  { path: '/libraries', component: Libraries, title: 'libraries' },
  { path: '/libraries/:libraryId', component: Library, title: 'library' },
  { path: '/libraries/:libraryId/albums/:albumId', component: Album, title: 'album' },
  { path: '/libraries/:libraryId/albums/:albumId/galleries/:galleryId', component: Gallery, title: 'gallery' },
  { path: '/folders', component: Folders, title: 'folders' },
  { path: '/studios', component: Studios, title: 'studios' },
  { path: '/recipients', component: RecipientsScreen, title: 'recipients' },
  { path: '/recipients/:recipientId', component: RecipientsScreen, title: 'recipients' },
  { path: '/links', component: LinksScreen, title: 'links' },
  { path: '/licenses', component: LicensesScreen, title: 'licenses' },
  { path: '/licenses/:licenseId', component: LicensesScreen, title: 'licenses' },
  { path: '/publications/:publicationId', component: PublicationScreen, title: 'publication' },
  { path: '/metrics', component: MetricsScreen, title: 'metrics' },
  { path: '/calendar', component: CalendarScreen, title: 'calendar' },
  { path: '/card', component: CardScreen, title: 'card' },
  { path: '/settings', component: StudioSettingsScreen, title: 'studio' },
  { path: '/usage', component: UsageScreen, title: 'usageAndPlans' },
  { path: '/plans', component: UsageScreen, title: 'usageAndPlans', layout: 'bare' },
  { path: '/people', component: PeopleScreen, title: 'people' },
  { path: '/addons', component: AddonsScreen, title: 'addons' },
  { path: '/addons/:addonId', component: AddonsScreen, title: 'addons' },
  { path: '/account', component: AccountScreen, title: 'account' },
  { path: '/invite', component: InvitationScreen, title: 'invitation' },
  { path: '/account/email', component: EmailChangeScreen, title: 'newEmail' },
  { path: '/onboarding', component: OnboardingScreen, title: 'nameYourStudio', layout: 'bare' },
];

// The screen of an entry: inside its boundary, with its name as the window's title.
export function ScreenView({ entry }: { entry: ScreenEntry }) {
  const t = useT();
  const title = t('screenTitle', { screen: t(entry.title) });
  useEffect(() => {
    document.title = title;
  }, [title]);
  const Screen = entry.component;
  return (
    <ScreenBoundary>
      <Suspense fallback={<p className="qln-wait">{t('loading')}</p>}>
        <Screen />
      </Suspense>
    </ScreenBoundary>
  );
}

// Whether a screen answers `path` (relative to the router's base).
export const isKnown = (path: string) => screens.some((screen) => matchPath({ path: screen.path, end: true }, path) !== null);

// Where a studio whose onboarding is not finished goes first, once its screen is registered.
export const ONBOARDING = '/onboarding';

// The side rail: groups and their screens in order. An entry shows when a
// screen answers its path; `addon` entries only while that add-on is installed.
export type RailEntry = { path: string; label: PlainKey; addon?: string };
export const rail: { group: PlainKey; entries: RailEntry[] }[] = [
  { group: 'groupDashboard', entries: [{ path: '/', label: 'dashboard' }] },
  {
    group: 'groupDelivery',
    entries: [
      { path: '/libraries', label: 'libraries' },
      { path: '/folders', label: 'folders' },
      { path: '/recipients', label: 'recipients' },
      { path: '/links', label: 'links' },
      { path: '/licenses', label: 'licenses' },
    ],
  },
  { group: 'groupCalendar', entries: [{ path: '/calendar', label: 'calendar', addon: 'calendar' }] },
  { group: 'groupCard', entries: [{ path: '/card', label: 'card' }] },
  {
    group: 'groupStudio',
    entries: [
      { path: '/settings', label: 'settings' },
      { path: '/metrics', label: 'metrics' },
      { path: '/usage', label: 'usage' },
    ],
  },
  { group: 'groupAddons', entries: [{ path: '/addons', label: 'addons' }] },
  { group: 'groupAccount', entries: [{ path: '/account', label: 'account' }] },
];
