// The rules every catalogue of texts keeps, and the texts the pages share:
// the welcome page's own copy of them reads word for word the same.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { runInNewContext } from 'node:vm';
import { describe, expect, it } from 'vitest';
import { catalogueProblems, fill, textOf, translator, type Entry } from '../src/catalogue';
import { shared } from '../src/texts';

describe('a catalogue of texts', () => {
  it.each([
    ['a key without its Polish', { a: { en: 'Save' } }, ['a: no pl text']],
    ['an empty text', { a: { en: 'Save', pl: '' } }, ['a: empty pl text']],
    ['a value named in one language only', { a: { en: 'Wait {count} s', pl: 'Poczekaj' } }, ['a: pl names no value, en names {count}']],
    ['values named differently', { a: { en: '{used} of {limit}', pl: '{used} z {limt}' } }, ['a: pl names {limt} {used}, en names {limit} {used}']],
    [
      'a Polish count without its "few" and "many"',
      { a: { en: { one: '{count} photo', other: '{count} photos' }, pl: { one: '{count} zdjęcie', other: '{count} zdjęcia' } } },
      ['a: no pl form "few"', 'a: no pl form "many"'],
    ],
    [
      'an English count without "other"',
      { a: { en: { one: '{count} photo' }, pl: { one: '{count} zdjęcie', few: '{count} zdjęcia', many: '{count} zdjęć', other: '{count} zdjęcia' } } },
      ['a: no en form "other"'],
    ],
    ['a count in one language only', { a: { en: { one: '{count} photo', other: '{count} photos' }, pl: 'zdjęć: {count}' } }, ['a: counted in one language only']],
    [
      'a form that drops the count',
      { a: { en: { one: 'one photo', other: '{count} photos' }, pl: { one: '{count} zdjęcie', few: '{count} zdjęcia', many: '{count} zdjęć', other: '{count} zdjęcia' } } },
      ['a: en "other" names {count}, en names no value', 'a: pl "one" names {count}, en names no value', 'a: pl "few" names {count}, en names no value', 'a: pl "many" names {count}, en names no value', 'a: pl "other" names {count}, en names no value'],
    ],
  ])('finds %s', (_name, catalogue, problems) => {
    expect(catalogueProblems(catalogue)).toEqual(problems);
  });

  it('passes a sound one', () => {
    const sound: Record<string, Entry> = {
      save: { en: 'Save', pl: 'Zapisz' },
      photos: { en: { one: '{count} photo', other: '{count} photos' }, pl: { one: '{count} zdjęcie', few: '{count} zdjęcia', many: '{count} zdjęć', other: '{count} zdjęcia' } },
    };
    expect(catalogueProblems(sound)).toEqual([]);
  });

  it.each([
    [1, '1 photo', '1 zdjęcie'],
    [2, '2 photos', '2 zdjęcia'],
    [5, '5 photos', '5 zdjęć'],
    [22, '22 photos', '22 zdjęcia'],
    [112, '112 photos', '112 zdjęć'],
    [1.5, '1.5 photos', '1.5 zdjęcia'],
  ])('picks the plural form of %s by each language\'s rule', (count, en, pl) => {
    const photos: Entry = { en: { one: '{count} photo', other: '{count} photos' }, pl: { one: '{count} zdjęcie', few: '{count} zdjęcia', many: '{count} zdjęć', other: '{count} zdjęcia' } };
    expect(textOf(photos, 'en', { count })).toBe(en);
    expect(textOf(photos, 'pl', { count })).toBe(pl);
    expect(translator({ photos }, 'pl')('photos', { count })).toBe(pl);
  });

  it('leaves a value it is not given as its name', () => {
    expect(fill('{a} and {b}', { a: 1 })).toBe('1 and {b}');
    expect(fill('{constructor}', {})).toBe('{constructor}');
  });

  it('keeps the rules in the shared texts', () => {
    expect(catalogueProblems(shared)).toEqual([]);
  });
});

// The welcome page's table of texts as the page script holds it.
function welcomeTexts(): Record<'en' | 'pl', Record<string, unknown>> {
  const script = readFileSync(resolve(__dirname, '../../../ui/welcome.js'), 'utf8');
  const table = /var TEXTS = (\{[\s\S]*?\n {2}\});/.exec(script);
  if (!table) throw new Error('ui/welcome.js holds no TEXTS table');
  return runInNewContext(`(${table[1]})`) as Record<'en' | 'pl', Record<string, unknown>>;
}

const flat = (table: Record<string, unknown>, prefix = ''): [string, string][] =>
  Object.entries(table).flatMap(([key, value]) => (typeof value === 'string' ? [[`${prefix}${key}`, value] as [string, string]] : flat(value as Record<string, unknown>, `${prefix}${key}.`)));

describe('the welcome page', () => {
  const texts = welcomeTexts();
  const en = Object.fromEntries(flat(texts.en));
  const pl = Object.fromEntries(flat(texts.pl));

  it('has every text in both languages', () => {
    expect(Object.keys(pl).sort()).toEqual(Object.keys(en).sort());
    expect(Object.entries({ ...en, ...pl }).filter(([, text]) => text === '')).toEqual([]);
  });

  it.each([
    ['connect', 'connectAccount'],
    ['again', 'openBrowserAgain'],
    ['waiting', 'finishInBrowser'],
    ['errors.not_available', 'accountNotAvailable'],
    ['errors.rate_limited', 'accountRateLimited'],
    ['errors.network', 'accountNetwork'],
    ['errors.keychain', 'accountKeychain'],
    ['errors.unexpected', 'accountUnexpected'],
  ] as const)('says %s in the shared words', (key, sharedKey) => {
    expect({ en: en[key], pl: pl[key] }).toEqual(shared[sharedKey]);
  });

  it('says in the shared words every text it has in common with the other pages', () => {
    const differing = Object.keys(en)
      .map((key) => ({ key, entry: Object.values(shared).find((pair) => pair.en === en[key] || pair.pl === pl[key]) }))
      .filter(({ key, entry }) => entry !== undefined && (entry.en !== en[key] || entry.pl !== pl[key]))
      .map(({ key }) => key);
    expect(differing).toEqual([]);
  });
});
