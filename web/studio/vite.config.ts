/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// One build serves the program's main window and the browser tests: every URL
// is origin-relative, and nothing needs eval or blob: workers.
export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic' },
  build: {
    outDir: process.env.QS_STUDIO_OUT ?? 'dist',
    emptyOutDir: true,
    target: 'es2020',
    assetsInlineLimit: 0,
    rollupOptions: {
      onwarn(warning, warn) {
        // Libraries marked "use client" for server rendering; nothing here renders on a server.
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE') return;
        warn(warning);
      },
    },
  },
  test: {
    include: ['test/**/*.test.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
