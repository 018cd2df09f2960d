// The welcome page in Chromium over the test bridge with no account stored:
// its texts in both languages, the account errors the program reports, the
// sign-in it starts, its theme, and the move to the studio application once
// the account is there. Screenshots of it go to the build's output.
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { openPage } from '../support/page';
import { signedOutSession } from '../support/session';

const shots = process.env.QS_SCREENSHOTS ?? resolve(__dirname, '../../../../../build/web/screenshots');

const texts = {
  en: {
    lead: 'Connect this computer to your account. You sign in in the browser — the application never sees your password.',
    connect: 'Connect account',
    again: 'Open the browser again',
    waiting: 'Finish in the browser — the application is waiting for confirmation.',
    errors: {
      not_available: 'Connecting the application is not available on this server yet.',
      rejected: 'The connection expired or was disconnected. Connect the account again.',
      upgrade_required: 'This version of the application is too old. Update it — local data stays.',
      rate_limited: 'Too many attempts. Try again in a few minutes.',
      network: 'The server could not be reached. Try again.',
      state_mismatch: 'The browser came back with a request this application did not start. Start again.',
      keychain: 'The credential could not be saved in the system keychain.',
      unexpected: 'Something went wrong. Try again.',
    },
  },
  pl: {
    lead: 'Połącz ten komputer ze swoim kontem. Zalogujesz się w przeglądarce — aplikacja nie widzi Twojego hasła.',
    connect: 'Połącz konto',
    again: 'Otwórz przeglądarkę jeszcze raz',
    waiting: 'Dokończ w przeglądarce — aplikacja czeka na potwierdzenie.',
    errors: {
      not_available: 'Łączenie aplikacji nie jest jeszcze dostępne na tym serwerze.',
      rejected: 'Połączenie wygasło albo zostało odłączone. Połącz konto ponownie.',
      upgrade_required: 'Ta wersja aplikacji jest za stara. Zaktualizuj aplikację — dane lokalne zostają.',
      rate_limited: 'Za dużo prób. Spróbuj za kilka minut.',
      network: 'Brak połączenia z serwerem. Spróbuj ponownie.',
      state_mismatch: 'Przeglądarka wróciła z prośbą, której ta aplikacja nie rozpoczęła. Zacznij jeszcze raz.',
      keychain: 'Nie udało się zapisać poświadczenia w pęku kluczy systemu.',
      unexpected: 'Coś poszło nie tak. Spróbuj ponownie.',
    },
  },
};
type Shown = { note: string | null; tone: string | null; button: string; disabled: boolean };

describe('the welcome page in Chromium', () => {
  const session = signedOutSession(() => mkdirSync(shots, { recursive: true }));

  // Sets the stored preferences through the program's own route.
  async function prefer(patch: { locale?: string | null; theme?: string | null }) {
    const answer = await fetch(`${session.bridge.origin}/__desktop/preferences`, {
      method: 'POST',
      headers: { 'x-quillaron-body': '1' },
      body: JSON.stringify(patch),
    });
    expect(answer.status).toBe(200);
  }

  // The welcome page as the main window shows it, in a browser of this language.
  async function welcome(browserLanguage = 'en-US') {
    const opened = await openPage(session.browser.context);
    await opened.page.addInitScript((language) => {
      Object.defineProperty(Navigator.prototype, 'language', { get: () => language });
    }, browserLanguage);
    await opened.page.goto(`${session.bridge.origin}/__desktop/welcome`);
    await opened.page.locator('#connect:not(:empty)').waitFor({ timeout: 30_000 });
    return opened;
  }

  const shown = (page: Page): Promise<Shown> =>
    page.evaluate(() => {
      const note = document.getElementById('note')!;
      const button = document.getElementById('connect') as HTMLButtonElement;
      return {
        note: note.hidden ? null : note.textContent,
        tone: note.hidden ? null : note.getAttribute('data-tone'),
        button: button.textContent ?? '',
        disabled: button.disabled,
      };
    });

  // Waits until the page shows this; the page polls every 1.5 s.
  async function expectShown(page: Page, wanted: Shown) {
    try {
      await page.waitForFunction(
        (w) => {
          const note = document.getElementById('note')!;
          const button = document.getElementById('connect') as HTMLButtonElement;
          return (
            (note.hidden ? null : note.textContent) === w.note &&
            (note.hidden ? null : note.getAttribute('data-tone')) === w.tone &&
            button.textContent === w.button &&
            button.disabled === w.disabled
          );
        },
        wanted,
        { timeout: 15_000 },
      );
    } catch {
      expect(await shown(page)).toEqual(wanted);
    }
  }

  const states = (requests: string[], wanted: string) => requests.filter((r) => r.startsWith(wanted)).length;

  it('speaks the chosen language, else the browser\'s, and says ready once', async () => {
    const cases = [
      { locale: null, browser: 'pl-PL', lang: 'pl' },
      { locale: null, browser: 'en-GB', lang: 'en' },
      { locale: 'en', browser: 'pl-PL', lang: 'en' },
      { locale: 'pl', browser: 'en-US', lang: 'pl' },
    ] as const;
    for (const c of cases) {
      await prefer({ locale: c.locale });
      const { page, requests, problems } = await welcome(c.browser);
      const lang = await page.evaluate(() => document.documentElement.lang);
      const lead = await page.locator('#lead').textContent();
      expect({ ...c, lang, lead }).toEqual({ ...c, lang: c.lang, lead: texts[c.lang].lead });
      await expectShown(page, { note: null, tone: null, button: texts[c.lang].connect, disabled: false });
      if (c.locale !== null) await page.screenshot({ path: join(shots, `welcome-${c.lang}.png`), fullPage: true });
      // Several polls later the page has still said ready only once.
      await expect.poll(() => states(requests, 'GET /__desktop/state'), { timeout: 15_000, interval: 200 }).toBeGreaterThanOrEqual(3);
      expect(states(requests, 'POST /__desktop/ready')).toBe(1);
      expect(problems).toEqual([]);
      await page.close();
    }
    await prefer({ locale: null });
  }, 180_000);

  it.each(['en', 'pl'] as const)('shows each account error the program reports, in %s', async (lang) => {
    await prefer({ locale: lang });
    const { page, problems } = await welcome();
    try {
      for (const [word, message] of Object.entries(texts[lang].errors)) {
        await session.bridge.accountError(word);
        await expectShown(page, { note: message, tone: 'error', button: texts[lang].connect, disabled: false });
      }
      await session.bridge.accountError(null);
      await expectShown(page, { note: null, tone: null, button: texts[lang].connect, disabled: false });

      // A word the page does not know reads as "unexpected".
      await page.route('**/__desktop/state', async (route) => {
        const real = await route.fetch();
        await route.fulfill({ response: real, json: { ...(await real.json()), lastError: 'gone_fishing' } });
      });
      await expectShown(page, { note: texts[lang].errors.unexpected, tone: 'error', button: texts[lang].connect, disabled: false });
      expect(problems).toEqual([]);
    } finally {
      await page.close();
      await prefer({ locale: null });
    }
  }, 180_000);

  it('shows a failed connect request as "unexpected", and the empty answer as nothing under way', async () => {
    await session.bridge.accountError(null);
    const { page, requests } = await welcome();
    const en = texts.en;
    await expectShown(page, { note: null, tone: null, button: en.connect, disabled: false });
    // Failed polls change nothing on the page.
    await page.route('**/__desktop/state', (route) => route.abort());
    let answerConnect: () => void = () => {};
    await page.route('**/__desktop/connect', async (route) => {
      await new Promise<void>((release) => (answerConnect = release));
      await route.abort();
    });
    await page.locator('#connect').click();
    // The button waits for the answer.
    await expectShown(page, { note: null, tone: null, button: en.connect, disabled: true });
    answerConnect();
    await expectShown(page, { note: en.errors.unexpected, tone: 'error', button: en.connect, disabled: false });

    // The route's own failure answer: no sign-in under way and no error.
    await page.unroute('**/__desktop/connect');
    await page.route('**/__desktop/connect', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{}' }));
    await page.locator('#connect').click();
    await expectShown(page, { note: null, tone: null, button: en.connect, disabled: false });

    // An answer that is not JSON counts as a failed request.
    await page.unroute('**/__desktop/connect');
    await page.route('**/__desktop/connect', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'not json' }));
    await page.locator('#connect').click();
    await expectShown(page, { note: en.errors.unexpected, tone: 'error', button: en.connect, disabled: false });
    expect(states(requests, 'POST /__desktop/connect')).toBe(3);
    // None of them reached the program.
    await expect(session.bridge.opened()).resolves.toEqual([]);
    await page.close();
  });

  it('"Connect account" opens the browser at the sign-in, and "Open the browser again" starts a new one', async () => {
    // An error shown before the sign-in starts goes with it.
    await session.bridge.accountError('rejected');
    const { page, requests, problems } = await welcome();
    const en = texts.en;
    await expectShown(page, { note: en.errors.rejected, tone: 'error', button: en.connect, disabled: false });

    await page.locator('#connect').click();
    await expectShown(page, { note: en.waiting, tone: '', button: en.again, disabled: false });
    const first = await session.bridge.opened();
    expect(first).toHaveLength(1);
    const address = new URL(first[0]);
    expect(address.pathname).toBe('/device/authorize');
    expect(address.searchParams.get('state')).toBeTruthy();

    await page.locator('#connect').click();
    await expect.poll(() => session.bridge.opened(), { timeout: 15_000 }).toHaveLength(2);
    const second = new URL((await session.bridge.opened())[1]);
    expect(second.pathname).toBe('/device/authorize');
    expect(second.searchParams.get('state')).not.toBe(address.searchParams.get('state'));
    await expectShown(page, { note: en.waiting, tone: '', button: en.again, disabled: false });
    expect(requests.filter((r) => r.startsWith('POST /__desktop/connect'))).toEqual(['POST /__desktop/connect', 'POST /__desktop/connect']);
    expect(problems).toEqual([]);
    await page.close();

    // A page opened while the sign-in is under way shows it from its first poll.
    const again = await welcome();
    await expectShown(again.page, { note: en.waiting, tone: '', button: en.again, disabled: false });
    await again.page.close();
  });

  it.each([
    { theme: null, system: 'dark', then: 'light' },
    { theme: 'system', system: 'light', then: 'dark' },
    { theme: 'light', system: 'dark', then: 'light' },
    { theme: 'dark', system: 'light', then: 'dark' },
  ] as const)('takes the theme $theme with the system $system, then $then', async ({ theme, system, then }) => {
    await prefer({ theme });
    const { page, problems } = await welcome();
    await page.emulateMedia({ colorScheme: system });
    await page.reload();
    await page.locator('#connect:not(:empty)').waitFor({ timeout: 30_000 });
    const dataTheme = () => page.evaluate(() => document.documentElement.getAttribute('data-theme'));
    const chosen = theme === 'light' || theme === 'dark' ? theme : null;
    await expect(dataTheme()).resolves.toBe(chosen ?? system);
    // The system's preference changes while the page is shown.
    const other = system === 'dark' ? 'light' : 'dark';
    await page.emulateMedia({ colorScheme: other });
    await expect.poll(dataTheme, { timeout: 5_000 }).toBe(chosen ?? other);
    // The settings page changes the theme and applies it again.
    await page.evaluate((t) => {
      const w = window as unknown as { __QUILLARON_PREFERENCES__: unknown; __applyQuillaronTheme(): void };
      w.__QUILLARON_PREFERENCES__ = { locale: null, theme: t };
      w.__applyQuillaronTheme();
    }, then);
    await expect(dataTheme()).resolves.toBe(then);
    expect(problems).toEqual([]);
    await page.close();
    await prefer({ theme: null });
  });

  // Last: the bridge stays signed in.
  it('leaves for the studio application once the account is connected, not keeping itself in the history', async () => {
    const { page, problems } = await welcome();
    await session.bridge.signIn();
    // The studio application first loads at the root and then moves itself
    // to the session's studio; going back is only asked once it is there.
    await page.waitForURL((url) => url.pathname.startsWith('/s/'), { timeout: 15_000 });
    await page.waitForLoadState();
    expect(new URL(page.url()).origin).toBe(session.bridge.origin);
    await page.goBack();
    expect(new URL(page.url()).pathname).not.toBe('/__desktop/welcome');
    expect(problems).toEqual([]);
    await page.close();
  });
});
