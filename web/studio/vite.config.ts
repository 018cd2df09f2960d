/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite';

// One build serves the program's main window and the browser tests: every URL
// is origin-relative, and nothing needs eval or blob: workers. The build
// settings of the program give the two outside addresses the page names (the
// studio's web address and the recipients' library address); without them (a
// bare `vite build`, the unit tests) both are empty.
// Vite wraps every dynamic import in a helper that preloads the imported
// chunk's modules and style sheets. The page has one style sheet, loaded with
// the entry, and its modules come from the program itself: a screen's import
// is the import alone.
const plainImports: Plugin = {
  name: 'plain-imports',
  enforce: 'pre',
  load: (id) => (id === '\0vite/preload-helper.js' ? 'export const __vitePreload = (load) => load();' : null),
};

export default defineConfig({
  base: '/',
  plugins: [plainImports],
  define: {
    __QS_STUDIO_URL__: JSON.stringify(process.env.QS_STUDIO_URL ?? ''),
    __QS_LIBRARY_URL__: JSON.stringify(process.env.QS_LIBRARY_URL ?? ''),
  },
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: process.env.QS_STUDIO_OUT ?? 'dist',
    emptyOutDir: true,
    target: 'es2020',
    assetsInlineLimit: 0,
    // A screen's modules come from the program itself, where preloading them
    // ahead saves nothing; the one style sheet holds every screen's styles.
    modulePreload: false,
    cssCodeSplit: false,
    rollupOptions: {
      onwarn(warning, warn) {
        // Libraries marked "use client" for server rendering; nothing here renders on a server.
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE') return;
        warn(warning);
      },
    },
  },
  test: {
    include: ['test/**/*.test.{ts,tsx}'],
    // Both languages' texts, loaded as the page loads its own.
    setupFiles: ['test/support/texts.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
