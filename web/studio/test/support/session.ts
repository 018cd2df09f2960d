// A test bridge and a browser for one file's tests: both start before its
// first test (signed in, once the program has ended its first sync) and stop
// after its last.
import { afterAll, beforeAll } from 'vitest';
import { openBrowser } from './browser';
import { type RunningBridge, startBridge } from './bridge';

export type Session = { bridge: RunningBridge; browser: Awaited<ReturnType<typeof openBrowser>> };

export function signedInSession(prepare?: () => void): Session {
  return bridgeSession(false, prepare);
}

// The same with no account stored: the main window's start is the welcome page.
export function signedOutSession(prepare?: () => void): Session {
  return bridgeSession(true, prepare);
}

function bridgeSession(signedOut: boolean, prepare?: () => void): Session {
  const session = {} as Session;
  beforeAll(async () => {
    prepare?.();
    session.bridge = await startBridge({ signedOut });
    session.browser = await openBrowser();
    if (!signedOut) await session.bridge.synced();
  });
  afterAll(async () => {
    await session.browser?.close();
    await session.bridge?.stop();
  });
  return session;
}
