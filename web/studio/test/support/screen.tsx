// A screen (or a part of one) as the frame shows it: on a kit, over a query
// cache filled with the answers a test gives, at an address of the router.
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import type { ReactNode } from 'react';
import { MemoryRouter, Route, Routes } from 'react-router-dom';
import { createDesktopState, startState, type DesktopState } from '../../src/desktop';
import { KitProvider, type Kit } from '../../src/screens/kit';
import { testKit } from './kit';

export type ScreenOptions = {
  // Cached answers: by path, or by whole query key.
  answers?: [readonly unknown[], unknown][] | Record<string, unknown>;
  state?: Partial<DesktopState>;
  locale?: 'en' | 'pl';
  at?: string;
  route?: string;
  kit?: Partial<Kit>;
};

export function onScreen(node: ReactNode, options: ScreenOptions = {}) {
  const queries = new QueryClient({ defaultOptions: { queries: { retry: false, staleTime: Infinity, networkMode: 'always' } } });
  const answers = Array.isArray(options.answers) ? options.answers : Object.entries(options.answers ?? {}).map(([path, data]) => [[path], data] as [readonly unknown[], unknown]);
  for (const [key, data] of answers) queries.setQueryData(key, data);
  const kit = testKit({ desktop: createDesktopState({ ...startState(), ...options.state }), locale: options.locale ?? 'en', ...options.kit });
  const element = (
    <QueryClientProvider client={queries}>
      <KitProvider kit={kit}>
        <MemoryRouter initialEntries={[options.at ?? '/']}>
          <Routes>
            <Route path={options.route ?? '*'} element={node} />
          </Routes>
        </MemoryRouter>
      </KitProvider>
    </QueryClientProvider>
  );
  return { element, kit, queries };
}
