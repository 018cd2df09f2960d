import { describe, expect, it } from 'vitest';
import { language, reconcile, routerBase } from '../src/start';

describe('starting the page', () => {
  it.each([
    { stored: 'en', browser: 'pl-PL', expected: 'en' },
    { stored: 'pl', browser: 'en-GB', expected: 'pl' },
    { stored: 'de', browser: 'PL', expected: 'pl' },
    { stored: null, browser: 'en-US', expected: 'en' },
    { stored: null, browser: undefined, expected: 'en' },
  ])('language $stored / $browser is $expected', ({ stored, browser, expected }) => {
    expect(language(stored, browser)).toBe(expected);
  });

  it.each([
    { name: 'the desktop has none: tell it the stored one', desktop: { locale: null, theme: null }, stored: { locale: 'pl', theme: null }, tell: { locale: 'pl' }, store: {} },
    { name: 'the desktop differs: store its choice, tell nothing', desktop: { locale: 'en', theme: null }, stored: { locale: 'pl', theme: null }, tell: null, store: { locale: 'en' } },
    { name: 'both at once, one message', desktop: { locale: null, theme: null }, stored: { locale: 'en', theme: 'dark' }, tell: { locale: 'en', theme: 'dark' }, store: {} },
    { name: 'a stored value that is no choice is not told', desktop: { locale: null, theme: null }, stored: { locale: 'xx', theme: 'blue' }, tell: null, store: {} },
    { name: 'no desktop global: nothing at all', desktop: undefined, stored: { locale: 'pl', theme: 'dark' }, tell: null, store: {} },
  ])('preferences: $name', ({ desktop, stored, tell, store }) => {
    expect(reconcile(desktop as never, stored)).toEqual({ tell, store });
  });

  it.each([
    ['/s/Demo-Studio/libraries', '/s/demo-studio'],
    ['/s/demo-studio', '/s/demo-studio'],
    ['/s//libraries', '/'],
    [`/s/${'a'.repeat(41)}/x`, '/'],
    ['/libraries', '/'],
  ])('router base of %s is %s', (path, base) => {
    expect(routerBase(path)).toBe(base);
  });
});
