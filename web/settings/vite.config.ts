/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// The settings page ships as one classic script, "settings.js", which the
// program embeds beside the page; nothing is split off or loaded later.
export default defineConfig({
  build: {
    outDir: process.env.QS_SETTINGS_OUT ?? 'dist',
    emptyOutDir: true,
    target: 'es2020',
    minify: false,
    lib: {
      entry: 'src/main.ts',
      formats: ['iife'],
      name: 'QuillaronSettings',
      fileName: () => 'settings.js',
    },
  },
  test: {
    include: ['test/**/*.test.ts'],
    environment: 'node',
  },
});
