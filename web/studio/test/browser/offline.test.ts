// The application in Chromium over the test bridge, signed in, while the
// development service stops listening and listens again.
import { describe, expect, it } from 'vitest';
import { sample } from '../../src/routes';
import { signedInSession } from '../support/session';
import { openPage } from '../support/page';

const { libraryId: L, albumId: A, galleryId: G } = sample;
const STUDIO = '/s/demo-studio';
const GALLERY = `${STUDIO}/libraries/${L}/albums/${A}/galleries/${G}`;

describe('the application offline', () => {
  const session = signedInSession();

  it('refuses an answer without a correlation id even when its data is right', async () => {
    const { page } = await openPage(session.browser.context);
    await page.goto(`${session.bridge.origin}${STUDIO}/`);
    await page.getByRole('heading', { level: 2, name: 'The last seven days' }).waitFor({ timeout: 30_000 });
    const good = await page.evaluate(async () => (await fetch('/v1/studio/dashboard')).json());
    expect(good.meta.correlationId).toEqual(expect.any(String));
    await session.bridge.answer('GET', '/v1/studio/dashboard', 200, { data: good.data });
    try {
      await page.reload();
      await page.locator('[role="alert"][data-code="INVALID_RESPONSE"]').waitFor({ timeout: 30_000 });
    } finally {
      await session.bridge.clearAnswers();
    }
    await page.close();
  });

  it('asks to wait when the service says there were too many requests', async () => {
    const { page } = await openPage(session.browser.context);
    await session.bridge.answer('GET', '/v1/studio/dashboard', 429, {
      error: { code: 'RATE_LIMITED', message: 'Slow down' },
      meta: { correlationId: 'rate' },
    });
    try {
      await page.goto(`${session.bridge.origin}${STUDIO}/`);
      await page.getByRole('status').filter({ hasText: 'Too many requests. Wait 1 minute and try again.' }).waitFor({ timeout: 30_000 });
      await page.locator('[role="alert"][data-code="RATE_LIMITED"]').filter({ hasText: 'Too many requests. Wait 1 minute and try again.' }).waitFor({ timeout: 30_000 });
    } finally {
      await session.bridge.clearAnswers();
    }
    await page.close();
  });

  it('shows the lists from the copy on this computer, and says since when in the footer', async () => {
    const { page } = await openPage(session.browser.context);
    await page.goto(`${session.bridge.origin}${STUDIO}/libraries`);
    await page.getByText('Weddings').first().waitFor({ timeout: 30_000 });
    const footer = page.locator('.qln-connection button');
    await expect(footer.textContent()).resolves.toBe('Online');

    await session.bridge.closeService();
    try {
      await page.reload();
      await page.getByText('Weddings').first().waitFor({ timeout: 30_000 });
      await page.waitForFunction(() => document.querySelector('.qln-connection button')?.textContent?.startsWith('Offline'), null, { timeout: 30_000 });
      await expect(footer.getAttribute('title')).resolves.toMatch(/^No connection — you are looking at the state from \d{4}-\d\d-\d\d \d\d:\d\d\. /);
      // The other screens read their copies too.
      await page.getByRole('link', { name: 'Weddings' }).first().click();
      await page.getByRole('heading', { level: 1, name: /Weddings/ }).waitFor({ timeout: 30_000 });
    } finally {
      await session.bridge.openService();
    }
    await page.close();
  });

  it('sends dropped images the program could not take as bytes, with their names', async () => {
    const { page, requests } = await openPage(session.browser.context);
    const statuses: number[] = [];
    page.on('response', (response) => {
      if (new URL(response.url()).pathname === '/__desktop/uploads/bytes') statuses.push(response.status());
    });
    const bodies: number[] = [];
    page.on('request', (request) => {
      if (new URL(request.url()).pathname === '/__desktop/uploads/bytes') bodies.push(request.postDataBuffer()?.length ?? 0);
    });
    await page.goto(`${session.bridge.origin}${GALLERY}`);
    await page.getByRole('heading', { level: 1, name: /Ceremony/ }).waitFor({ timeout: 30_000 });
    await page.evaluate(() => {
      const files = new DataTransfer();
      files.items.add(new File([new Uint8Array(1234)], 'first dance.jpg', { type: 'image/jpeg' }));
      files.items.add(new File(['just text'], 'notes.txt', { type: 'text/plain' }));
      files.items.add(new File([new Uint8Array(77)], 'cake.png', { type: 'image/png' }));
      document.body.dispatchEvent(new DragEvent('dragover', { dataTransfer: files, bubbles: true, cancelable: true }));
      document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: files, bubbles: true, cancelable: true }));
    });
    await expect.poll(() => bodies.length, { timeout: 30_000 }).toBe(2);
    const place = `libraryId=${L}&albumId=${A}&galleryId=${G}`;
    expect(requests).toContain(`POST /__desktop/uploads/drop {"libraryId":"${L}","albumId":"${A}","galleryId":"${G}"}`);
    const sent = requests.filter((r) => r.startsWith('POST /__desktop/uploads/bytes')).map((r) => r.split(' ')[1]);
    expect(sent).toEqual([`/__desktop/uploads/bytes?${place}&name=first+dance.jpg`, `/__desktop/uploads/bytes?${place}&name=cake.png`]);
    expect(bodies).toEqual([1234, 77]);
    // The request guard marked the bodies, so the program took them in.
    await expect.poll(() => statuses.length, { timeout: 30_000 }).toBe(2);
    expect(statuses.filter((s) => s === 400)).toEqual([]);
    await page.close();
  });
});
