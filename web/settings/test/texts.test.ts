import { describe, expect, it } from 'vitest';
import { catalogueProblems } from '@quillaron/common/catalogue';
import { accountErrors, fill, journalErrors, levels, syncErrors, t, texts, tiers, uploadErrors, verbs, word } from '../src/texts';
import { bytes, day } from '../src/format';
import { pickLanguage } from '../src/language';

describe('texts', () => {
  it('has every text in both languages, with the same values in each', () => {
    for (const [key, pair] of Object.entries(texts)) {
      expect(pair.en, key).not.toBe('');
      expect(pair.pl, key).not.toBe('');
      const slots = (text: string) => (text.match(/\{\w+\}/g) ?? []).sort();
      expect(slots(pair.pl), key).toEqual(slots(pair.en));
    }
  });

  it('keeps the rules of a catalogue in its texts and in every word table', () => {
    const tables = { texts, accountErrors, syncErrors, journalErrors, verbs, uploadErrors, levels, tiers };
    const all = Object.fromEntries(Object.entries(tables).flatMap(([table, entries]) => Object.entries(entries).map(([key, entry]) => [`${table}.${key}`, entry])));
    expect(catalogueProblems(all)).toEqual([]);
  });

  it('puts values where each language wants them', () => {
    const cases: [Parameters<typeof t>[1], Record<string, string | number>, string, string][] = [
      ['firstDownload', { count: 5 }, 'First download… 5 left', 'Pierwsze pobieranie… zostało 5'],
      ['photos', { count: 3 }, '3 photos', 'zdjęć 3'],
      ['filesToDownload', { count: 7 }, '7 files to download', 'plików do pobrania 7'],
      ['files', { count: 12 }, '12 files', '12 plików'],
      ['files', { count: 1 }, '1 files', '1 plików'],
      ['andMore', { count: 50 }, '…and 50 more.', '…i jeszcze 50.'],
      ['pluginCurrent', { installed: '0.12.1' }, 'Installed: 0.12.1 — up to date.', 'Zainstalowana 0.12.1 — aktualna.'],
      [
        'updateReady',
        { version: '0.4.0', current: '0.3.0' },
        'Version 0.4.0 is downloaded and waits for a restart. You have 0.3.0.',
        'Wersja 0.4.0 jest pobrana i czeka na ponowne uruchomienie. Masz 0.3.0.',
      ],
    ];
    for (const [key, values, en, pl] of cases) {
      expect(t('en', key, values)).toBe(en);
      expect(t('pl', key, values)).toBe(pl);
    }
    expect(t('pl', 'pluginInstalled')).toContain('„Connect through the Quillaron app”');
    expect(fill('{a} and {b}', { a: 1 })).toBe('1 and {b}');
  });

  it('falls back to the named word for words it does not know', () => {
    expect(word('en', accountErrors, 'teapot', 'unexpected')).toBe('Something went wrong. Try again.');
    expect(word('pl', syncErrors, 'teapot', 'server')).toBe('Serwer odpowiedział błędem — spróbuję ponownie.');
    expect(word('en', journalErrors, 'constructor', 'refused')).toBe('the server refused');
    expect(word('pl', uploadErrors, 'gone', 'refused')).toBe('galeria już nie istnieje');
  });
});

describe('formats', () => {
  it('writes sizes in the largest fitting unit with at most one fraction digit', () => {
    expect(bytes('en', 0)).toBe('0 B');
    expect(bytes('en', 1023)).toBe('1023 B');
    expect(bytes('en', 1024)).toBe('1 KB');
    expect(bytes('en', 1536)).toBe('1.5 KB');
    expect(bytes('pl', 1536)).toBe('1,5 KB');
    expect(bytes('en', 5 * 1024 ** 3)).toBe('5 GB');
    expect(bytes('en', 3 * 1024 ** 5)).toBe('3,072 TB');
  });

  it('shows a time stamp that does not read as it came', () => {
    expect(day('en', 'soon')).toBe('soon');
    expect(day('en', '2027-03-01T12:00:00.000Z')).toMatch(/2027/);
  });

  it('chooses Polish by the preference, else by the view language unless English was chosen', () => {
    expect(pickLanguage('pl', 'en-US')).toBe('pl');
    expect(pickLanguage('en', 'pl-PL')).toBe('en');
    expect(pickLanguage(null, 'PL')).toBe('pl');
    expect(pickLanguage(undefined, 'de-DE')).toBe('en');
    expect(pickLanguage('fr', 'pl')).toBe('pl');
  });
});
