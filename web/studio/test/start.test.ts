import { QueryObserver } from '@tanstack/react-query';
import { describe, expect, it, vi } from 'vitest';
import { createRuntime } from '../src/app/runtime';
import { sessionOptions } from '../src/frame_reads';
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

describe('the page runtime', () => {
  // A window with nothing stored, whose fetch answers the session read and
  // records every path asked for.
  const pageWindow = () => {
    const asked: string[] = [];
    const stored = new Map<string, string>();
    const session = { tenantId: 't1', studioName: 'Demo', slug: 'demo', role: 'owner', user: { id: 'u1', email: 'a@b.c', displayName: 'A' } };
    const win = {
      localStorage: { getItem: (k: string) => stored.get(k) ?? null, setItem: (k: string, v: string) => void stored.set(k, v) },
      navigator: { language: 'en' },
      fetch: (input: string) => {
        asked.push(String(input));
        const body = { data: String(input) === '/v1/studio/session' ? session : null, meta: { correlationId: 'c1' } };
        return Promise.resolve(new Response(JSON.stringify(body), { status: 200, headers: { 'Content-Type': 'application/json' } }));
      },
    };
    return { win: win as unknown as Window, asked };
  };

  it('reads the session while its texts load, and the frame takes that answer', async () => {
    const { win, asked } = pageWindow();
    const made = createRuntime(win);
    expect(asked).toEqual(['/v1/studio/session']);
    const runtime = await made;
    // The frame mounts once the answer is there: it takes it and asks nothing again.
    const options = sessionOptions(runtime.kit.api);
    await vi.waitFor(() => expect(runtime.queries.getQueryData(options.queryKey)).toBeDefined());
    const frame = new QueryObserver(runtime.queries, options);
    const stop = frame.subscribe(() => {});
    expect(frame.getCurrentResult().data).toMatchObject({ slug: 'demo' });
    await new Promise((resolve) => setTimeout(resolve, 0));
    stop();
    expect(asked.filter((path) => path === '/v1/studio/session')).toHaveLength(1);
  });
});
