// A page of the built application over the test bridge, as the main window
// shows it: the request guard injected at document start, and every request
// the page makes recorded ("METHOD path body").
import type { BrowserContext, Page } from 'playwright-core';
import { requestGuard } from './bridge';

export type OpenPage = { page: Page; requests: string[]; problems: string[] };

export async function openPage(context: BrowserContext, setup?: () => void): Promise<OpenPage> {
  const page = await context.newPage();
  const requests: string[] = [];
  const problems: string[] = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    requests.push(`${request.method()} ${url.pathname}${url.search} ${request.postData() ?? ''}`.trim());
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error' && !/Failed to load resource/.test(message.text())) problems.push(`console: ${message.text()}`);
  });
  await page.addInitScript({ path: requestGuard() });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      console.error(`policy refused ${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  if (setup) await page.addInitScript(setup);
  return { page, requests, problems };
}
