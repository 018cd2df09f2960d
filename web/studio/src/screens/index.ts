// The screens of this file's families by their route below the studio's base
// ("/s/<slug>"), for the frame's router, and the redirects that lead to them.
import type { ComponentType } from 'react';
import { AccountScreen } from './account';
import { AddonsScreen } from './addons';
import { CalendarScreen } from './calendar';
import { CardScreen } from './card';
import { EmailChangeScreen, InvitationScreen } from './invitation';
import { LicensesScreen } from './licenses';
import { LinksScreen } from './links';
import { MetricsScreen } from './metrics';
import { OnboardingScreen } from './onboarding';
import { PeopleScreen } from './people';
import { PublicationScreen } from './publication';
import { RecipientsScreen } from './recipients';
import { StudioSettingsScreen } from './studio_settings';
import { UsageScreen } from './usage';

export type ScreenRoute = { path: string; screen: ComponentType; layout: 'main' | 'bare' };

export const screenRoutes: ScreenRoute[] = [
  { path: '/recipients', screen: RecipientsScreen, layout: 'main' },
  { path: '/recipients/:recipientId', screen: RecipientsScreen, layout: 'main' },
  { path: '/links', screen: LinksScreen, layout: 'main' },
  { path: '/licenses', screen: LicensesScreen, layout: 'main' },
  { path: '/licenses/:licenseId', screen: LicensesScreen, layout: 'main' },
  { path: '/publications/:publicationId', screen: PublicationScreen, layout: 'main' },
  { path: '/metrics', screen: MetricsScreen, layout: 'main' },
  { path: '/calendar', screen: CalendarScreen, layout: 'main' },
  { path: '/card', screen: CardScreen, layout: 'main' },
  { path: '/settings', screen: StudioSettingsScreen, layout: 'main' },
  { path: '/usage', screen: UsageScreen, layout: 'main' },
  // The plan choice has no footer.
  { path: '/plans', screen: UsageScreen, layout: 'bare' },
  { path: '/people', screen: PeopleScreen, layout: 'main' },
  { path: '/addons', screen: AddonsScreen, layout: 'main' },
  { path: '/addons/:addonId', screen: AddonsScreen, layout: 'main' },
  { path: '/account', screen: AccountScreen, layout: 'main' },
  { path: '/invite', screen: InvitationScreen, layout: 'main' },
  { path: '/account/email', screen: EmailChangeScreen, layout: 'main' },
];

// Shown before anything else while the studio's onboarding is not finished.
export const onboardingScreen: ComponentType = OnboardingScreen;

export const screenRedirects: { from: string; to: string }[] = [
  { from: '/publications', to: '/metrics?tab=publications' },
  { from: '/integrations', to: '/addons' },
  { from: '/integrations/:addonId', to: '/addons/:addonId' },
];
