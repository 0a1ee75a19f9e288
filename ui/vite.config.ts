import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { version as packageVersion } from './package.json';

// Node's types are not installed; this is the one thing read from them.
declare const process: { env: Record<string, string | undefined> };

export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: '/',
  // The program's version: the CMake build passes project()'s (which it
  // checks package.json against); plain vite or vitest runs read package.json.
  define: {
    __KORVEL_VERSION__: JSON.stringify(process.env.KORVEL_VERSION ?? packageVersion),
    // The update feed's origin, for the updater's log lines.
    __KORVEL_UPDATE_ORIGIN__: JSON.stringify(process.env.KORVEL_UPDATE_ORIGIN ?? 'https://updates.korvel.dev'),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'safari16',
    // The assets are embedded in the program; no source maps ship with it.
    sourcemap: false,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    testTimeout: 30_000,
  },
});
