import type { Lang } from './texts';

export interface Preferences {
  locale: string | null;
  theme: string | null;
}

// Polish when the chosen locale is "pl", or when it is not "en" and the web
// view speaks Polish; else English.
export function pickLanguage(chosen: string | null | undefined, viewLanguage: string | null | undefined): Lang {
  if (chosen === 'pl') return 'pl';
  if (chosen !== 'en' && (viewLanguage ?? '').toLowerCase().startsWith('pl')) return 'pl';
  return 'en';
}

// The global's members, each null when missing.
export function known(global: unknown): Preferences {
  const value = (global ?? {}) as Partial<Preferences>;
  return { locale: value.locale ?? null, theme: value.theme ?? null };
}
