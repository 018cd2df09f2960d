// The studio's catalogue of texts keeps the rules of every catalogue: both
// languages for every key, the same values named in each, and every plural
// form each language's rule asks for. Its texts read as a person would read
// them, counts included.
import { catalogueProblems } from '@quillaron/common/catalogue';
import { shared } from '@quillaron/common/texts';
import { describe, expect, it } from 'vitest';
import { textsFor, type Paired } from '../src/texts';
import { en } from '../src/texts.en';
import { pl } from '../src/texts.pl';

// The catalogue with both languages of each key together.
const texts = Object.fromEntries(Object.keys(en).map((key) => [key, { en: en[key as keyof typeof en], pl: pl[key as keyof typeof pl] }])) as Paired;

describe("the studio's texts", () => {
  it('have both languages, the same values and every plural form', () => {
    expect(Object.keys(pl).sort()).toEqual(Object.keys(en).sort());
    expect(catalogueProblems(texts)).toEqual([]);
  });

  it('take the texts they share with the other pages word for word', () => {
    const sharedByEnglish = new Map<string, string>(Object.values(shared).map((pair) => [pair.en, pair.pl]));
    const differing = Object.entries(texts).filter(([, entry]) => typeof entry.en === 'string' && sharedByEnglish.has(entry.en) && sharedByEnglish.get(entry.en) !== entry.pl);
    expect(differing.map(([key]) => key)).toEqual([]);
  });

  it.each([
    ['eventCount', 1, '1 event', '1 zdarzenie'],
    ['eventCount', 4, '4 events', '4 zdarzenia'],
    ['eventCount', 5, '5 events', '5 zdarzeń'],
    ['rateLimited', 1, 'Too many requests. Wait 1 minute and try again.', 'Zbyt wiele żądań. Poczekaj 1 minutę i spróbuj ponownie.'],
    ['rateLimited', 3, 'Too many requests. Wait 3 minutes and try again.', 'Zbyt wiele żądań. Poczekaj 3 minuty i spróbuj ponownie.'],
  ] as const)('count %s of %s in both languages', (key, count, en, pl) => {
    expect(textsFor('en')(key, { count })).toBe(en);
    expect(textsFor('pl')(key, { count })).toBe(pl);
  });

  it('say how many photos a publication has in the form its count asks for', () => {
    const facts = (count: number) => textsFor('pl')('publicationFacts', { status: 'published', count, date: '1 mar 2025' });
    expect([1, 2, 5, 22].map(facts)).toEqual([
      'published · 1 zdjęcie · 1 mar 2025',
      'published · 2 zdjęcia · 1 mar 2025',
      'published · 5 zdjęć · 1 mar 2025',
      'published · 22 zdjęcia · 1 mar 2025',
    ]);
  });
});
