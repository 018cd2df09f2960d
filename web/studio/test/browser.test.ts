// The built application in a real browser, under a policy without eval: it
// starts, reads the session, says it is ready once, tells the desktop its
// stored preferences and shows the studio's libraries.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { openBrowser } from './support/browser';
import { startDevservice, type RunningService } from './support/devservice';
import { builtApplication, type PageServer, startPageServer } from './support/page_server';

describe('the built application in Chromium', () => {
  let service: RunningService;
  let server: PageServer;
  let browser: Awaited<ReturnType<typeof openBrowser>>;
  beforeAll(async () => {
    service = await startDevservice();
    server = await startPageServer(builtApplication(), service.base);
    browser = await openBrowser();
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
    await service?.stop();
  });

  it('starts without a policy refusal and shows the libraries', async () => {
    const page = await browser.context.newPage();
    const problems: string[] = [];
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    page.on('console', (message) => {
      if (message.type() === 'error') problems.push(`console: ${message.text()}`);
    });
    await page.addInitScript(() => {
      (window as unknown as { __QUILLARON_PREFERENCES__: unknown }).__QUILLARON_PREFERENCES__ = { locale: null, theme: 'dark' };
      localStorage.setItem('quillaron-locale', 'pl');
      localStorage.setItem('quillaron-studio-theme', 'light');
      document.addEventListener('securitypolicyviolation', (event) => {
        console.error(`policy refused ${event.violatedDirective} ${event.blockedURI}`);
      });
    });
    await page.goto(`${server.base}/libraries`);
    await page.getByText('Weddings').waitFor({ timeout: 30_000 });
    await expect(page.getByText('Portraits').count()).resolves.toBe(1);
    // The address gained the studio's slug; the Polish texts follow the stored language.
    expect(new URL(page.url()).pathname).toBe('/s/demo-studio/libraries');
    await expect(page.getByRole('heading').textContent()).resolves.toBe('Biblioteki');
    expect(problems).toEqual([]);

    const calls = server.calls.map((c) => `${c.method} ${c.path} ${c.body}`);
    // One page load ran before the move to the slug's address, one after: each says ready once.
    expect(calls.filter((c) => c.startsWith('POST /__desktop/ready'))).toHaveLength(2);
    // The desktop had no language, so it is told the stored one; its theme wins over the stored theme.
    expect(calls).toContain('POST /__desktop/preferences {"locale":"pl"}');
    await expect(page.evaluate(() => localStorage.getItem('quillaron-studio-theme'))).resolves.toBe('dark');
    await page.close();
  });

  // Runs after the start above: the development service then switches its session.
  it.each([
    { name: 'a studio the person is not in: the session\'s own', address: '/s/nowhere/libraries', lands: '/s/demo-studio/libraries', switched: null },
    {
      name: 'another studio of the person: switched to it',
      address: '/s/second-studio/libraries',
      lands: '/s/second-studio/libraries',
      switched: '{"tenantId":"8b2e4d6f-3c5a-4b7d-9f1e-2a3b4c5d6e7f"}',
    },
  ])('an address naming $name', async ({ address, lands, switched }) => {
    const page = await browser.context.newPage();
    await page.goto(server.base + address);
    await page.waitForURL((url) => url.pathname === lands, { timeout: 30_000 });
    await page.getByText('Weddings').waitFor({ timeout: 30_000 });
    const switches = server.forwarded.filter((f) => f.startsWith('POST /v1/studio/session/switch'));
    expect(switches).toEqual(switched ? [`POST /v1/studio/session/switch ${switched}`] : []);
    await page.close();
  });
});
