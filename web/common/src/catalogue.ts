// How the pages keep their texts: each key has its English and its Polish,
// either one text or, for a text that holds a count, the forms the language's
// plural rule picks from ("one", "few", "many", "other"). A text names the
// values it takes in braces ("{count}"), so each language puts them where its
// word order wants them.

export type Locale = 'en' | 'pl';

export type EnglishForms = { one: string; other: string };
export type PolishForms = { one: string; few: string; many: string; other: string };

export type Pair = { en: string; pl: string };
export type PluralPair = { en: EnglishForms; pl: PolishForms };
export type Entry = Pair | PluralPair;
export type Catalogue = Record<string, Entry>;

// The values a text names, from its type: "{count} of {limit}" names "count" and "limit".
type Slots<S> = S extends `${string}{${infer Name}}${infer Rest}` ? Name | Slots<Rest> : never;
type EnglishOf<E> = E extends { en: infer T } ? (T extends string ? T : T extends EnglishForms ? T['one'] | T['other'] : never) : never;
export type SlotsOf<E> = Slots<EnglishOf<E>> | (E extends PluralPair ? 'count' : never);
export type Values = Record<string, string | number>;

// The argument list of a key: nothing for a text without values, else its values.
export type ValuesArg<E> = [SlotsOf<E>] extends [never] ? [values?: undefined] : [values: Record<SlotsOf<E>, string | number>];

const rules: Record<Locale, Intl.PluralRules> = { en: new Intl.PluralRules('en'), pl: new Intl.PluralRules('pl') };

// The text with its values put in their places; a value it does not get stays as its name.
export function fill(template: string, values: Values = {}): string {
  return template.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

const isForms = (text: unknown): text is Record<string, string> => typeof text === 'object' && text !== null;

// A text of `locale` with its values; a counted text takes the form the
// language's plural rule gives for its "count".
export function textIn(text: string | Record<string, string>, locale: Locale, values: Values = {}): string {
  if (!isForms(text)) return fill(text, values);
  const form = rules[locale].select(Number(values.count ?? 0));
  return fill(text[form] ?? text.other, values);
}

// The text of one entry in `locale`.
export function textOf(entry: Entry, locale: Locale, values: Values = {}): string {
  return textIn(entry[locale], locale, values);
}

export type Translate<C extends Catalogue> = <K extends keyof C & string>(key: K, ...values: ValuesArg<C[K]>) => string;

// The catalogue's texts in one language.
export function translator<C extends Catalogue>(catalogue: C, locale: Locale): Translate<C> {
  return (key, ...values) => textOf(catalogue[key], locale, values[0] ?? {});
}

// The same from the texts of that one language alone (a catalogue kept a
// language to a file, so that a page loads only its own).
export function languageTranslator<C extends Catalogue>(texts: Record<string, string | Record<string, string>>, locale: Locale): Translate<C> {
  return (key, ...values) => textIn(texts[key], locale, values[0] ?? {});
}

// What is wrong with a catalogue: a key without one of its languages, a text
// whose languages name different values, a counted text without every form its
// language's plural rule gives. Empty when nothing is.
export function catalogueProblems(catalogue: Record<string, unknown>): string[] {
  const problems: string[] = [];
  const slots = (text: string) => [...new Set(text.match(/\{\w+\}/g) ?? [])].sort().join(' ');
  for (const [key, entry] of Object.entries(catalogue)) {
    const texts: { locale: Locale; form: string; text: unknown }[] = [];
    for (const locale of ['en', 'pl'] as const) {
      const value = (entry as Partial<Record<Locale, unknown>>)[locale];
      if (typeof value === 'string') texts.push({ locale, form: '', text: value });
      else if (isForms(value)) {
        for (const form of rules[locale].resolvedOptions().pluralCategories) {
          if (typeof value[form] !== 'string' || value[form] === '') problems.push(`${key}: no ${locale} form "${form}"`);
        }
        for (const [form, text] of Object.entries(value)) texts.push({ locale, form, text });
      } else problems.push(`${key}: no ${locale} text`);
    }
    const counted = texts.some((t) => t.form !== '');
    if (counted && texts.some((t) => t.form === '')) problems.push(`${key}: counted in one language only`);
    const first = texts[0];
    for (const t of texts) {
      if (typeof t.text !== 'string' || t.text === '') {
        problems.push(`${key}: empty ${t.locale} text`);
        continue;
      }
      if (first && typeof first.text === 'string' && slots(t.text) !== slots(first.text)) {
        problems.push(`${key}: ${t.locale}${t.form ? ` "${t.form}"` : ''} names ${slots(t.text) || 'no value'}, en names ${slots(first.text) || 'no value'}`);
      }
    }
  }
  return problems;
}
