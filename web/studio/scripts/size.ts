// The studio application's weight against the frame it stands on. What the
// main window loads to show its first screen (the entry script and the
// scripts it imports at once, the style sheet, the texts of its language
// (the larger of the two) and the dashboard's own scripts), each file
// gzipped, may be at most 1.5 times the same build of React's DOM renderer,
// the router and the query cache alone (the floor). Both are built here with
// this build's Vite, so the floor follows the libraries when they change.
// Every other screen's own scripts are listed beside it: each loads when it is
// first shown. Exits 1 above the goal.
import { gzipSync } from 'node:zlib';
import { resolve } from 'node:path';
import { build, type Plugin, type Rollup } from 'vite';

const GOAL = 1.5;
const root = resolve(__dirname, '..');

// The frame alone: a root rendered with the query cache and the router.
const FLOOR = `
import { createElement as h } from 'react';
import { createRoot } from 'react-dom/client';
import { BrowserRouter, Route, Routes } from 'react-router-dom';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
createRoot(document.getElementById('root')).render(
  h(QueryClientProvider, { client: new QueryClient() },
    h(BrowserRouter, null, h(Routes, null, h(Route, { path: '/', element: h('p', null, 'floor') })))),
);
`;

const gz = (text: string | Uint8Array) => gzipSync(text).length;
const kb = (bytes: number) => `${(bytes / 1024).toFixed(1)} KB`;

type Output = (Rollup.OutputChunk | Rollup.OutputAsset)[];

async function bundle(config: Parameters<typeof build>[0]): Promise<Output> {
  const built = await build({ logLevel: 'silent', mode: 'production', ...config, build: { ...config?.build, write: false } });
  return (Array.isArray(built) ? built : [built as Rollup.RollupOutput]).flatMap((b) => b.output);
}

async function floor(): Promise<number> {
  const entry = '\0floor.js';
  const virtual: Plugin = { name: 'floor', resolveId: (id) => (id === entry ? id : null), load: (id) => (id === entry ? FLOOR : null) };
  const output = await bundle({
    configFile: false,
    root,
    plugins: [virtual],
    build: { target: 'es2020', rollupOptions: { input: entry } },
  });
  return output.filter((file): file is Rollup.OutputChunk => file.type === 'chunk').reduce((sum, chunk) => sum + gz(chunk.code), 0);
}

async function studio() {
  const output = await bundle({ configFile: resolve(root, 'vite.config.ts'), root });
  const chunks = new Map(output.filter((f): f is Rollup.OutputChunk => f.type === 'chunk').map((c) => [c.fileName, c]));
  const size = new Map(output.map((f) => [f.fileName, gz(f.type === 'chunk' ? f.code : f.source)]));
  // A chunk and every chunk it imports at once.
  const closure = (name: string, seen = new Set<string>()): Set<string> => {
    if (seen.has(name)) return seen;
    seen.add(name);
    for (const next of chunks.get(name)?.imports ?? []) closure(next, seen);
    return seen;
  };
  const entry = [...chunks.values()].find((c) => c.isEntry);
  if (!entry) throw new Error('the build has no entry');
  const start = closure(entry.fileName);
  const styles = output.filter((f) => f.type === 'asset' && f.fileName.endsWith('.css')).map((f) => f.fileName);
  // Each screen's own scripts: what it imports beyond what the page started with.
  const screens = [...chunks.values()]
    .filter((c) => c.isDynamicEntry && (c.facadeModuleId ?? '').includes('/src/screens/'))
    .map((c) => ({ name: c.name, bytes: [...closure(c.fileName)].filter((f) => !start.has(f)).reduce((sum, f) => sum + size.get(f)!, 0) }))
    .sort((a, b) => b.bytes - a.bytes);
  const sum = (names: Iterable<string>) => [...names].reduce((total, f) => total + size.get(f)!, 0);
  // A language's texts, with what they import beyond the start.
  const texts = Math.max(
    ...[...chunks.values()]
      .filter((c) => /\/src\/texts\.\w+\.ts$/.test(c.facadeModuleId ?? ''))
      .map((c) => sum([...closure(c.fileName)].filter((f) => !start.has(f)))),
  );
  return { scripts: sum(start), styles: sum(styles), texts, screens, all: sum(size.keys()) };
}

async function main() {
  // A production build whatever the runner set: React's development build is another size.
  process.env.NODE_ENV = 'production';
  const [base, app] = await Promise.all([floor(), studio()]);
  const dashboard = app.screens.find((screen) => screen.name === 'dashboard');
  if (!dashboard || !Number.isFinite(app.texts)) throw new Error('the build has no dashboard or no texts of their own');
  const first = app.scripts + app.styles + app.texts + dashboard.bytes;
  const goal = base * GOAL;
  console.log(`floor (React, router, query cache): ${kb(base)}`);
  console.log(
    `first screen: scripts ${kb(app.scripts)} + style sheet ${kb(app.styles)} + texts ${kb(app.texts)} + dashboard ${kb(dashboard.bytes)} = ${kb(first)}`,
  );
  console.log(`goal: ${GOAL} × floor = ${kb(goal)}; every file together: ${kb(app.all)}`);
  console.log('each screen\'s own scripts, loaded when it is first shown:');
  for (const screen of app.screens) console.log(`  ${screen.name}: ${kb(screen.bytes)}`);
  if (first > goal) {
    console.error(`the studio application's first screen is ${kb(first)}, above its goal of ${kb(goal)}`);
    process.exit(1);
  }
}

void main().catch((error: unknown) => {
  console.error(error);
  process.exit(1);
});
