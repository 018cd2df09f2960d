// Every screen of the built application in Chromium over the test bridge,
// online and then with the service not listening (the program answers from
// its copy), in the light and the dark theme of the system: each shows its
// content or the offline notice, never an error record or a page error, builds
// its controls from the design system's components only, and fits the main
// window from its opening size down to its smallest without sideways
// scrolling. Screenshots of each go to the build's output.
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { familySample, sample } from '../../src/routes';
import { CONTROL_CLASSES, controlsOutsideComponents, MAIN_WINDOW, SMALLEST_WINDOW } from '../support/look';
import { signedInSession } from '../support/session';
import { openPage } from '../support/page';

const tree = `/libraries/${sample.libraryId}/albums/${sample.albumId}`;
const screens: { name: string; path: string; shows: string }[] = [
  { name: 'dashboard', path: '/', shows: 'The last seven days' },
  { name: 'libraries', path: '/libraries', shows: 'Weddings' },
  { name: 'folders', path: '/folders', shows: 'Folders on this computer the application follows.' },
  { name: 'library sections', path: `/libraries/${sample.libraryId}`, shows: 'Recipient links' },
  { name: 'album sections', path: tree, shows: 'Notifications' },
  { name: 'gallery sections', path: `${tree}/galleries/${sample.galleryId}`, shows: 'Publications' },
  { name: 'recipients', path: '/recipients', shows: 'Anna Nowak' },
  { name: 'recipient', path: `/recipients/${sample.recipientId}`, shows: 'Anna Nowak' },
  { name: 'links', path: '/links', shows: "Anna's link" },
  { name: 'licenses', path: '/licenses', shows: 'Personal use' },
  { name: 'license', path: `/licenses/${familySample.licenseId}`, shows: 'Make it the main licence' },
  { name: 'publication', path: `/publications/${familySample.stuckPublicationId}`, shows: 'Reception' },
  { name: 'metrics', path: '/metrics', shows: 'Links sent' },
  { name: 'publications', path: '/metrics?tab=publications', shows: 'Ceremony' },
  { name: 'calendar', path: '/calendar', shows: 'Portrait session' },
  { name: 'card', path: '/card', shows: 'Weddings and portraits' },
  { name: 'settings', path: '/settings', shows: 'Link previews' },
  { name: 'usage', path: '/usage', shows: 'Billing portal' },
  { name: 'plans', path: '/plans', shows: 'Studio' },
  { name: 'people', path: '/people', shows: 'Kuba Asystent' },
  { name: 'addons', path: '/addons', shows: 'Lightroom' },
  { name: 'lightroom', path: '/addons/lightroom', shows: 'Lightroom on studio-pc' },
  { name: 'account', path: '/account', shows: 'Firefox on Windows' },
  { name: 'invitation', path: `/invite?token=${familySample.invitationToken}`, shows: 'Friends Studio' },
  { name: 'email change', path: '/account/email?token=none', shows: 'Confirm the new address' },
  { name: 'studios', path: '/studios', shows: 'Every studio you belong to.' },
];

const shots = process.env.QS_SCREENSHOTS ?? resolve(__dirname, '../../../../build/web/screenshots');

// Runs `visit` on every item, a few pages at a time; the problems in the items' order.
async function inTurns<T>(items: readonly T[], visit: (item: T) => Promise<string[]>, pages = 4): Promise<string[]> {
  const found: string[][] = [];
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const at = next++;
      found[at] = await visit(items[at]);
    }
  };
  await Promise.all(Array.from({ length: pages }, worker));
  return found.flat();
}

const both = (list: typeof screens) => list.flatMap((screen) => (['light', 'dark'] as const).map((scheme) => ({ ...screen, scheme })));

describe('every screen in Chromium', () => {
  const session = signedInSession(() => mkdirSync(shots, { recursive: true }));

  // Opens the screen in the main window's size with the system's theme, and
  // gives what went wrong on it; then the same at the smallest window size.
  async function visit(path: string, shows: string | null, shot: string, scheme: 'light' | 'dark') {
    const { page, problems } = await openPage(session.browser.context, () => localStorage.setItem('quillaron-locale', 'en'));
    await page.setViewportSize(MAIN_WINDOW);
    await page.emulateMedia({ colorScheme: scheme });
    await page.goto(`${session.bridge.origin}/s/demo-studio${path}`);
    const name = `${shot}-${scheme}`;
    try {
      if (shows) await page.getByText(shows).first().waitFor({ timeout: 30_000 });
      else await page.locator('[data-offline], main h1').first().waitFor({ timeout: 30_000 });
    } catch (error) {
      await page.screenshot({ path: join(shots, `${name}-failed.png`), fullPage: true });
      problems.push(`not shown: ${String(error).split('\n')[0]}; the page says: ${(await page.locator('body').textContent())?.slice(0, 300)}`);
      await page.close();
      return problems;
    }
    // Reads still under way settle before the check.
    await page.waitForFunction(() => document.querySelectorAll('.qln-wait').length === 0, undefined, { timeout: 30_000 });
    const errors = await page.locator('[data-code]').evaluateAll((nodes) => nodes.map((n) => `${n.getAttribute('data-code')}: ${n.textContent}`));
    problems.push(...errors.map((e) => `error record ${e}`));
    problems.push(...(await page.evaluate(controlsOutsideComponents, CONTROL_CLASSES)).map((c) => `not a component: ${c}`));
    const theme = await page.evaluate(() => document.documentElement.dataset.theme);
    if (theme !== scheme) problems.push(`the ${scheme} system shows the ${theme} theme`);
    // The whole screen as a window that tall would show it (the rail and the footer stay in view of the window).
    const height = await page.evaluate(() => document.documentElement.scrollHeight);
    await page.setViewportSize({ width: MAIN_WINDOW.width, height: Math.max(MAIN_WINDOW.height, height) });
    await page.screenshot({ path: join(shots, `${name}.png`) });
    await page.setViewportSize(SMALLEST_WINDOW);
    const sideways = await page.evaluate(
      () => new Promise<number>((done) => requestAnimationFrame(() => done(document.documentElement.scrollWidth - document.documentElement.clientWidth))),
    );
    if (sideways > 0) problems.push(`scrolls ${sideways} px sideways at ${SMALLEST_WINDOW.width} px`);
    await page.screenshot({ path: join(shots, `${name}-small.png`) });
    await page.close();
    return problems;
  }

  it('online, each with its content', async () => {
    const problems = await inTurns(both(screens), async (screen) =>
      (await visit(screen.path, screen.shows, `${screen.name}-online`, screen.scheme)).map((problem) => `${screen.name}, ${screen.scheme}: ${problem}`),
    );
    expect(problems).toEqual([]);
  }, 600_000);

  it('shows the photos of a gallery in at least five columns in the main window, and the rail and three at its smallest', async () => {
    const { page } = await openPage(session.browser.context, () => localStorage.setItem('quillaron-locale', 'en'));
    await page.setViewportSize(MAIN_WINDOW);
    await page.goto(`${session.bridge.origin}/s/demo-studio${tree}/galleries/${sample.galleryId}`);
    const grid = page.getByRole('list', { name: 'Photos' });
    await grid.locator('li').first().waitFor({ timeout: 30_000 });
    // The tracks the grid lays its tiles in, and the width of a tile.
    const layout = () =>
      grid.evaluate((list) => ({
        columns: getComputedStyle(list).gridTemplateColumns.split(' ').length,
        tile: list.querySelector('li')!.getBoundingClientRect().width,
        rail: document.querySelector('nav.qln-rail')!.getBoundingClientRect().width,
      }));
    const wide = await layout();
    expect(wide.columns).toBeGreaterThanOrEqual(5);
    expect(wide.tile).toBeGreaterThanOrEqual(150);
    expect(wide.tile).toBeLessThanOrEqual(210);
    await page.setViewportSize(SMALLEST_WINDOW);
    await expect.poll(async () => (await layout()).columns, { timeout: 30_000 }).toBe(3);
    expect((await layout()).rail).toBeGreaterThan(150);
    await page.close();
  });

  it('opens checkout and the billing portal as new windows, the page staying where it was', async () => {
    await session.browser.context.route('https://billing.example.test/**', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<p>pay</p>' }));
    const { page } = await openPage(session.browser.context, () => localStorage.setItem('quillaron-locale', 'en'));
    await page.goto(`${session.bridge.origin}/s/demo-studio/usage`);
    for (const [button, address] of [
      [page.locator('[data-plan="pro"] button'), 'https://billing.example.test/checkout/'],
      [page.getByRole('button', { name: 'Billing portal' }), 'https://billing.example.test/portal/'],
    ] as const) {
      await button.waitFor({ timeout: 30_000 });
      const [popup] = await Promise.all([page.waitForEvent('popup', { timeout: 30_000 }), button.click()]);
      await popup.waitForLoadState();
      expect(popup.url()).toMatch(new RegExp(`^${address.replace(/[.]/g, '\\.')}`));
      await popup.close();
      expect(new URL(page.url()).pathname).toBe('/s/demo-studio/usage');
    }
    await page.close();
  });

  it("sends a video's bytes straight to the upload host, as the file is, and reports it sent", async () => {
    const received: number[] = [];
    await session.browser.context.route('https://upload.videodelivery.net/**', async (route) => {
      received.push(route.request().postDataBuffer()?.length ?? -1);
      await route.fulfill({ status: 200, body: '' });
    });
    const { page, requests } = await openPage(session.browser.context, () => localStorage.setItem('quillaron-locale', 'en'));
    await page.goto(`${session.bridge.origin}/s/demo-studio/libraries/${sample.libraryId}/albums/${sample.albumId}/galleries/${sample.galleryId}`);
    await page.getByRole('tab', { name: 'Settings' }).click();
    await page.locator('input[type=file][accept="video/*"]').setInputFiles({ name: 'dance.mp4', mimeType: 'video/mp4', buffer: Buffer.alloc(4096, 7) });
    await page.locator('[data-video="ready"]').waitFor({ timeout: 30_000 });
    expect(received).toEqual([4096]);
    expect(requests.some((r) => r.startsWith('POST ') && r.includes('/videos/') && r.includes('"status":"uploaded"'))).toBe(true);
    await page.close();
  });

  it("shows a publication's photos as the recipients got them, and a photo's original on request", async () => {
    const { page } = await openPage(session.browser.context, () => localStorage.setItem('quillaron-locale', 'en'));
    const images: string[] = [];
    page.on('response', (response) => {
      const url = new URL(response.url());
      if (url.pathname.includes('/publication-media/')) images.push(`${response.status()} ${url.pathname}${url.search}`);
    });
    await page.goto(`${session.bridge.origin}/s/demo-studio/publications/${familySample.publishedPublicationId}`);
    await expect.poll(() => page.locator('.qln-tile__thumb img').count(), { timeout: 30_000 }).toBe(5);
    await expect.poll(() => images.length, { timeout: 30_000 }).toBe(5);
    expect(images.filter((image) => !/^200 \/v1\/studio\/.*\/publication-media\/[^/]+\/content\?variant=thumb$/.test(image))).toEqual([]);
    await page.locator('.qln-tile__thumb').first().click();
    await page.getByRole('dialog').locator('img').waitFor({ timeout: 30_000 });
    await expect.poll(() => images.filter((image) => /^200 .*\/content$/.test(image)).length, { timeout: 30_000 }).toBe(1);
    await page.close();
  });

  it('opens a new studio from "Your studios", which this computer opens once it has learnt of it', async () => {
    const { page, requests } = await openPage(session.browser.context, () => localStorage.setItem('quillaron-locale', 'en'));
    await page.goto(`${session.bridge.origin}/s/demo-studio/studios`);
    await page.getByRole('textbox', { name: 'Name of the new studio' }).fill('Side Project');
    await page.getByRole('button', { name: 'Open a new studio' }).click();
    await page.getByRole('listitem').filter({ hasText: 'Side Project' }).waitFor({ timeout: 30_000 });
    await page.getByRole('status').filter({ hasText: '“Side Project” is made.' }).waitFor({ timeout: 30_000 });
    expect(requests.filter((r) => r.startsWith('POST /v1/studio/studios '))).toHaveLength(1);
    expect(requests.some((r) => r.startsWith('POST /v1/studio/session/switch '))).toBe(true);
    await page.close();
  });

  it('offline, each from the copy or with the offline notice', async () => {
    await session.bridge.closeService();
    try {
      const problems = await inTurns(both(screens), async (screen) =>
        (await visit(screen.path, null, `${screen.name}-offline`, screen.scheme)).map((problem) => `${screen.name}, ${screen.scheme}: ${problem}`),
      );
      expect(problems).toEqual([]);
      // Lists the program keeps still show offline, and so does the publication recipients see now.
      expect(await visit('/recipients', 'Anna Nowak', 'recipients-offline-list', 'light')).toEqual([]);
      expect(await visit(`/publications/${familySample.publishedPublicationId}`, 'Ceremony', 'publication-offline-copy', 'light')).toEqual([]);
    } finally {
      await session.bridge.openService();
      await session.bridge.synced();
    }
  }, 600_000);
});
