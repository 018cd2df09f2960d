// A gallery in Chromium over the test bridge: a photo the page cannot read,
// and a file added that is not there.
import { describe, expect, it } from 'vitest';
import { paths } from '../../src/paths';
import { sample } from '../../src/routes';
import { openPage } from '../support/page';
import { signedInSession } from '../support/session';

const { libraryId: L, albumId: A, galleryId: G } = sample;
const GALLERY = `/s/demo-studio/libraries/${L}/albums/${A}/galleries/${G}`;

describe('a gallery', () => {
  const session = signedInSession();

  it('shows the photos it can read and reports the one it cannot', async () => {
    const listed = (await (await fetch(`${session.bridge.service}${paths.mediaPage(L, A, G, 'ready')}`)).json()) as {
      data: { items: { fileName: string }[] };
    };
    const [first, second] = listed.data.items;
    expect(second).toBeDefined();
    const broken = { ...first, id: 'broken-photo', fileName: 'broken.jpg', caption: undefined, sizeBytes: 'big' };
    await session.bridge.answer('GET', paths.media(L, A, G), 200, {
      data: { items: [first, broken, second], nextCursor: null },
      meta: { correlationId: 'test' },
    });
    try {
      const { page, problems } = await openPage(session.browser.context);
      await page.goto(session.bridge.origin + GALLERY);
      const grid = page.getByRole('list', { name: 'Photos' });
      await grid.getByText(first.fileName, { exact: true }).waitFor({ timeout: 30_000 });
      await grid.getByText(second.fileName, { exact: true }).waitFor({ timeout: 30_000 });
      expect(await grid.getByText('broken.jpg').count()).toBe(0);
      await page.getByRole('alert').filter({ hasText: 'Photos that could not be read: 1.' }).waitFor({ timeout: 30_000 });
      expect(await page.getByText('INVALID_RESPONSE').count()).toBe(0);
      expect(problems).toEqual([]);
      await page.close();
    } finally {
      await session.bridge.clearAnswers();
    }
  }, 120_000);

  it('says that a file added by a name that is not there was not found', async () => {
    const { page } = await openPage(session.browser.context);
    await page.goto(session.bridge.origin + GALLERY);
    await page.getByRole('heading', { level: 1, name: /Ceremony/ }).waitFor({ timeout: 30_000 });
    await session.bridge.chooseFolder('/nowhere/at/all/Typo.jpg');
    await page.getByRole('button', { name: 'Add photos…' }).click();
    await page.getByText('“Typo.jpg”: The file was not found.').waitFor({ timeout: 30_000 });
    await page.close();
  }, 120_000);
});
