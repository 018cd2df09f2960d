// A kit for screens under test: an API client and local endpoints that answer
// as the test says (by default the client gets no usable answer and the local
// endpoints none at all), a desktop state, notices and the language.
import { vi } from 'vitest';
import type { CallLocal } from '../../src/app/local';
import { createNotices } from '../../src/app/notices';
import { createClient } from '../../src/client';
import { createDesktopState } from '../../src/desktop';
import type { Kit } from '../../src/screens/kit';

export function testKit(given: Partial<Kit> = {}): Kit {
  const local: CallLocal = vi.fn(async () => null);
  return {
    api: createClient({ fetch: async () => new Response(null, { status: 599 }) }),
    desktop: createDesktopState(),
    locale: 'en',
    local,
    notices: createNotices(),
    readState: vi.fn(async () => undefined),
    synchronise: vi.fn(async () => undefined),
    ...given,
  };
}
