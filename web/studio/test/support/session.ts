// A signed-in test bridge and a browser for one file's tests: both start before
// its first test, once the program has ended its first sync, and stop after its
// last.
import { afterAll, beforeAll } from 'vitest';
import { openBrowser } from './browser';
import { type RunningBridge, startBridge } from './bridge';

export type Session = { bridge: RunningBridge; browser: Awaited<ReturnType<typeof openBrowser>> };

export function signedInSession(prepare?: () => void): Session {
  const session = {} as Session;
  beforeAll(async () => {
    prepare?.();
    session.bridge = await startBridge();
    session.browser = await openBrowser();
    await session.bridge.synced();
  });
  afterAll(async () => {
    await session.browser?.close();
    await session.bridge?.stop();
  });
  return session;
}
