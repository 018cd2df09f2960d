// The one place where screens join the application: each entry is a route
// (relative to the router's base) and the component it shows. Screens of the
// main layout get the side rail and the footer; "bare" ones (the plan choice,
// the onboarding steps) get neither and no state poll.
import type { ComponentType } from 'react';
import { matchPath } from 'react-router-dom';
import { Album } from '../screens/album';
import { Dashboard } from '../screens/dashboard';
import { Folders } from '../screens/folders';
import { Gallery } from '../screens/gallery';
import { Libraries } from '../screens/libraries';
import { Library } from '../screens/library';
import { Studios } from '../screens/studios';
import { AccountScreen } from '../screens/account';
import { AddonsScreen } from '../screens/addons';
import { CalendarScreen } from '../screens/calendar';
import { CardScreen } from '../screens/card';
import { EmailChangeScreen, InvitationScreen } from '../screens/invitation';
import { LicensesScreen } from '../screens/licenses';
import { LinksScreen } from '../screens/links';
import { MetricsScreen } from '../screens/metrics';
import { OnboardingScreen } from '../screens/onboarding';
import { PeopleScreen } from '../screens/people';
import { PublicationScreen } from '../screens/publication';
import { RecipientsScreen } from '../screens/recipients';
import { StudioSettingsScreen } from '../screens/studio_settings';
import { UsageScreen } from '../screens/usage';
import type { TextKey } from './i18n';

export type ScreenEntry = { path: string; component: ComponentType; layout?: 'main' | 'bare' };

export const screens: ScreenEntry[] = [
  { path: '/', component: Dashboard },
  { path: '/libraries', component: Libraries },
  { path: '/libraries/:libraryId', component: Library },
  { path: '/libraries/:libraryId/albums/:albumId', component: Album },
  { path: '/libraries/:libraryId/albums/:albumId/galleries/:galleryId', component: Gallery },
  { path: '/folders', component: Folders },
  { path: '/studios', component: Studios },
  { path: '/recipients', component: RecipientsScreen },
  { path: '/recipients/:recipientId', component: RecipientsScreen },
  { path: '/links', component: LinksScreen },
  { path: '/licenses', component: LicensesScreen },
  { path: '/licenses/:licenseId', component: LicensesScreen },
  { path: '/publications/:publicationId', component: PublicationScreen },
  { path: '/metrics', component: MetricsScreen },
  { path: '/calendar', component: CalendarScreen },
  { path: '/card', component: CardScreen },
  { path: '/settings', component: StudioSettingsScreen },
  { path: '/usage', component: UsageScreen },
  { path: '/plans', component: UsageScreen, layout: 'bare' },
  { path: '/people', component: PeopleScreen },
  { path: '/addons', component: AddonsScreen },
  { path: '/addons/:addonId', component: AddonsScreen },
  { path: '/account', component: AccountScreen },
  { path: '/invite', component: InvitationScreen },
  { path: '/account/email', component: EmailChangeScreen },
  { path: '/onboarding', component: OnboardingScreen, layout: 'bare' },
];

// Whether a screen answers `path` (relative to the router's base).
export const isKnown = (path: string) => screens.some((screen) => matchPath({ path: screen.path, end: true }, path) !== null);

// Where a studio whose onboarding is not finished goes first, once its screen is registered.
export const ONBOARDING = '/onboarding';

// The side rail: groups and their screens in order. An entry shows when a
// screen answers its path; `addon` entries only while that add-on is installed.
export type RailEntry = { path: string; label: TextKey; addon?: string };
export const rail: { group: TextKey; entries: RailEntry[] }[] = [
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
