// The studio application's one catalogue of texts, kept a language to a file
// (texts.en.ts, texts.pl.ts) so that the page loads only its own language
// before it shows anything. Checked at compile time: a key that is not in the
// catalogue, a value a text names and the caller does not give, a Polish text
// missing for a key or a Polish count without all its forms does not compile;
// the texts test holds both languages to the rules of every catalogue.
import { languageTranslator, type EnglishForms, type Locale, type PolishForms, type SlotsOf, type Translate } from '@quillaron/common/catalogue';
import type { en } from './texts.en';

// The Polish file's shape for the English one: a text for a text, the Polish
// forms for a counted text.
export type PolishOf<E> = { [K in keyof E]: E[K] extends EnglishForms ? PolishForms : string };

type English = typeof en;
// Each key with both its languages, as the catalogue's rules see it.
export type Paired = { [K in keyof English]: { en: English[K]; pl: PolishOf<English>[K] } };

export type TextKey = keyof English;
// The keys of texts that name no value: the ones a table may hold.
export type PlainKey = { [K in TextKey]: [SlotsOf<Paired[K]>] extends [never] ? K : never }[TextKey];
export type T = Translate<Paired>;

const loaded: Partial<Record<Locale, T>> = {};

// Loads the texts of `locale` once; the page waits for them before it shows.
// The texts shared with the other pages are asked for alongside, not after
// the language's own file has come and named them.
export async function loadTexts(locale: Locale): Promise<void> {
  if (loaded[locale]) return;
  const language = locale === 'pl' ? import('./texts.pl').then((m) => m.pl) : import('./texts.en').then((m) => m.en);
  const [texts] = await Promise.all([language, import('@quillaron/common/texts')]);
  loaded[locale] = languageTranslator<Paired>(texts, locale);
}

// The texts of a language loaded before.
export function textsFor(locale: Locale): T {
  const t = loaded[locale];
  if (!t) throw new Error(`the ${locale} texts are not loaded`);
  return t;
}
