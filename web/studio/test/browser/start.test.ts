// The built application in Chromium over the test bridge, signed in, under
// the program's own policy: it starts, reads the session, says it is ready
// once per load, tells the desktop its stored preferences, shows the studio's
// libraries and moves between studios by the address.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { openBrowser } from '../support/browser';
import { type RunningBridge, startBridge } from '../support/bridge';
import { openPage } from '../support/page';

describe('the built application in Chromium', () => {
  let bridge: RunningBridge;
  let browser: Awaited<ReturnType<typeof openBrowser>>;
  beforeAll(async () => {
    bridge = await startBridge();
    browser = await openBrowser();
  });
  afterAll(async () => {
    await browser?.close();
    await bridge?.stop();
  });

  it('starts without a policy refusal and shows the libraries', async () => {
    const { page, requests, problems } = await openPage(browser.context, () => {
      localStorage.setItem('quillaron-locale', 'pl');
      localStorage.setItem('quillaron-studio-theme', 'light');
    });
    // The desktop's choices as its preferences script gives them: no language yet, the dark theme.
    await page.route('**/__desktop/preferences.js', (route) =>
      route.fulfill({
        contentType: 'text/javascript',
        body: 'window.__QUILLARON_PREFERENCES__ = { locale: null, theme: "dark" };',
      }),
    );
    await page.goto(`${bridge.origin}/libraries`);
    await page.getByText('Weddings').first().waitFor({ timeout: 30_000 });
    await expect(page.getByText('Portraits').count()).resolves.toBeGreaterThan(0);
    // The address gained the studio's slug; the Polish texts follow the stored language.
    expect(new URL(page.url()).pathname).toBe('/s/demo-studio/libraries');
    await expect(page.getByRole('heading', { level: 1 }).textContent()).resolves.toBe('Biblioteki');
    expect(problems).toEqual([]);

    // One page load ran before the move to the slug's address, one after: each says ready once.
    expect(requests.filter((r) => r.startsWith('POST /__desktop/ready'))).toHaveLength(2);
    // The desktop had no language, so it is told the stored one; its theme wins over the stored theme.
    expect(requests).toContain('POST /__desktop/preferences {"locale":"pl"}');
    await expect(page.evaluate(() => localStorage.getItem('quillaron-studio-theme'))).resolves.toBe('dark');
    await expect(page.evaluate(() => document.documentElement.dataset.theme)).resolves.toBe('dark');
    await page.close();
  });

  // Runs after the start above.
  it.each([
    { name: 'a studio the person is not in: the session\'s own', address: '/s/nowhere/libraries', lands: '/s/demo-studio/libraries', switched: null },
    {
      name: 'another studio of the person: switched to it',
      address: '/s/second-studio/libraries',
      lands: '/s/second-studio/libraries',
      switched: '{"tenantId":"8b2e4d6f-3c5a-4b7d-9f1e-2a3b4c5d6e7f"}',
    },
  ])('an address naming $name', async ({ address, lands, switched }) => {
    const { page, requests } = await openPage(browser.context);
    await page.goto(bridge.origin + address);
    await page.waitForURL((url) => url.pathname === lands, { timeout: 30_000 });
    await page.getByRole('heading', { level: 1 }).waitFor({ timeout: 30_000 });
    const switches = requests.filter((r) => r.startsWith('POST /v1/studio/session/switch'));
    expect(switches).toEqual(switched ? [`POST /v1/studio/session/switch ${switched}`] : []);
    await page.close();
  });
});
