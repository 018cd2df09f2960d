// Changes made while the development service does not listen: they are
// journaled on this computer, counted at once, and reach the service when it
// listens again (creations once the user says "Synchronise").
import type { Page } from 'playwright-core';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { paths } from '../../src/paths';
import { sample } from '../../src/routes';
import { signedInSession } from '../support/session';
import { openPage } from '../support/page';

const { libraryId: L, albumId: A, galleryId: G, accessId: X } = sample;
const STUDIO = '/s/demo-studio';
const LIBRARY = `${STUDIO}/libraries/${L}`;
const ALBUM = `${LIBRARY}/albums/${A}`;
const GALLERY = `${ALBUM}/galleries/${G}`;

const footerSays = (text: string | RegExp) => (page: Page) =>
  page.waitForFunction(
    ([source, flags]) => new RegExp(source, flags).test(document.querySelector('.qln-connection button')?.textContent ?? ''),
    typeof text === 'string' ? [`^${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`, ''] : [text.source, text.flags],
    { timeout: 30_000 },
  );

describe('changes made offline', () => {
  const session = signedInSession();
  const service = async (path: string) => (await (await fetch(session.bridge.service + path)).json()) as { data: unknown };

  it('a gallery renamed offline is journaled, counted at once, and reaches the service once it listens again', async () => {
    const { page, requests } = await openPage(session.browser.context);
    await page.goto(session.bridge.origin + GALLERY);
    await page.getByRole('heading', { level: 1, name: /Ceremony/ }).waitFor({ timeout: 30_000 });
    await session.bridge.closeService();
    try {
      await page.getByRole('button', { name: 'Rename…', exact: true }).click();
      const dialog = page.getByRole('dialog', { name: 'Rename' });
      await dialog.getByRole('textbox', { name: 'New title' }).fill('Vows at dusk');
      await dialog.getByRole('button', { name: 'Rename', exact: true }).click();
      await page.getByRole('heading', { level: 1, name: /Vows at dusk/ }).waitFor({ timeout: 30_000 });
      await footerSays('Offline · 1 change waiting')(page);
      expect(requests.filter((r) => r.startsWith('POST /__desktop/journal'))).toHaveLength(1);
    } finally {
      await session.bridge.openService();
    }
    await expect
      .poll(async () => ((await service(paths.gallery(L, A, G))).data as { title: string }).title, { timeout: 120_000, interval: 500 })
      .toBe('Vows at dusk');
    await footerSays('Online')(page);
    await page.close();
  }, 240_000);

  it('a gallery created offline is marked "Local", and "Synchronise" sends it', async () => {
    const { page } = await openPage(session.browser.context);
    await page.goto(session.bridge.origin + ALBUM);
    await page.getByRole('list', { name: 'Galleries' }).waitFor({ timeout: 30_000 });
    await session.bridge.closeService();
    const row = page.locator('li', { hasText: 'Speeches' });
    try {
      await page.getByRole('textbox', { name: 'Title of the new gallery' }).fill('Speeches');
      await page.getByRole('button', { name: 'New gallery' }).click();
      await row.locator('[data-mark="local"]').waitFor({ timeout: 30_000 });
    } finally {
      await session.bridge.openService();
    }
    const galleries = async () => ((await service(paths.galleries(L, A))).data as { items: { title: string }[] }).items.map((g) => g.title);
    expect(await galleries()).not.toContain('Speeches');
    await row.getByRole('button', { name: 'Synchronise' }).click();
    await expect.poll(galleries, { timeout: 120_000, interval: 500 }).toContain('Speeches');
    await row.locator('[data-mark="synced"]').waitFor({ timeout: 30_000 });
    await page.close();
  }, 240_000);

  it('a link blocked offline shows as queued on Links and in the library\'s "Recipient links" until the program has sent it', async () => {
    const { page, requests } = await openPage(session.browser.context);
    const queuedMarks = async () =>
      (await page.evaluate(async () => (await (await fetch('/__desktop/state')).json()) as { queued: string[] })).queued;
    const row = page.locator(`[data-access="${X}"]`);
    const queuedBlock = row.locator('[data-queued="block"]');
    await page.goto(session.bridge.origin + `${STUDIO}/links`);
    await row.getByRole('button', { name: 'Block' }).waitFor({ timeout: 30_000 });
    await session.bridge.closeService();
    try {
      // Shown from the copy on this computer.
      await page.reload();
      await row.getByRole('button', { name: 'Block' }).click();
      await queuedBlock.waitFor({ timeout: 30_000 });
      // The row shows the link as the composer left it: blocked, so it offers "Unblock".
      await row.getByRole('button', { name: 'Unblock' }).waitFor({ timeout: 30_000 });
      expect(await row.locator('[role="alert"]').count()).toBe(0);
      expect(requests.filter((r) => r.startsWith('POST /__desktop/journal'))).toHaveLength(1);
      expect(await queuedMarks()).toContain(`access:${X}:block`);

      await page.goto(session.bridge.origin + LIBRARY);
      await page.getByRole('tab', { name: 'Recipient links' }).click();
      await queuedBlock.waitFor({ timeout: 30_000 });
    } finally {
      await session.bridge.openService();
    }
    await expect.poll(queuedMarks, { timeout: 120_000, interval: 500 }).not.toContain(`access:${X}:block`);
    await queuedBlock.waitFor({ state: 'detached', timeout: 30_000 });
    await expect
      .poll(async () => ((await service(paths.access(L, X))).data as { status: string }).status, { timeout: 30_000, interval: 500 })
      .toBe('blocked');
    await page.close();
  }, 240_000);

  it('"Import a folder" offline creates the local gallery named after it and queues its photos for it', async () => {
    const folder = join(mkdtempSync(join(tmpdir(), 'qs-import-')), 'Reception');
    try {
      mkdirSync(folder);
      for (const name of ['first.jpg', 'second.jpg']) writeFileSync(join(folder, name), Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 0x4a, 0x46, 0x49, 0x46, 0, 1]));
      const { page } = await openPage(session.browser.context);
      await page.goto(session.bridge.origin + ALBUM);
      await page.getByRole('list', { name: 'Galleries' }).waitFor({ timeout: 30_000 });
      await session.bridge.closeService();
      try {
        await session.bridge.chooseFolder(folder);
        await page.getByRole('button', { name: 'Import a folder' }).click();
        await page.getByRole('heading', { level: 1, name: /Reception/ }).waitFor({ timeout: 30_000 });
        await page.locator('h1 [data-mark="local"]').waitFor({ timeout: 30_000 });
        const waiting = page.getByRole('region', { name: 'Waiting to be sent' });
        await waiting.getByText('first.jpg').waitFor({ timeout: 30_000 });
        await waiting.getByText('second.jpg').waitFor({ timeout: 30_000 });
        await expect(waiting.locator('.qln-badge').allTextContents()).resolves.toEqual(['Local', 'Local']);
      } finally {
        await session.bridge.openService();
      }
      await page.close();
    } finally {
      rmSync(join(folder, '..'), { recursive: true, force: true });
    }
  }, 180_000);
});
