import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import type { Plugin, Rollup } from 'vite';
import { version as packageVersion } from './package.json';
import { PAGE_PATHS } from './src/app/pagePaths';

// Node's types are not installed; this is the one thing read from them.
declare const process: { env: Record<string, string | undefined> };

/** The bundle's script chunks, and the same by file name. */
function chunksOf(bundle: Rollup.OutputBundle) {
  const chunks = Object.values(bundle).flatMap((c) => (c.type === 'chunk' ? [c] : []));
  return { chunks, byFile: new Map(chunks.map((c) => [c.fileName, c])) };
}

// The page the window opens on is fetched and parsed along with the main
// script, not after it: the built page shell names each page's chunks, and
// its start script asks for those of the address opened.
function pagePreload(): Plugin {
  return {
    name: 'korvel-page-preload',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, ctx) {
        if (!ctx.bundle) return html;
        const { chunks, byFile } = chunksOf(ctx.bundle);
        const entry = chunks.find((c) => c.isEntry && c.name !== ENGINE_WORKER);
        const table = PAGE_PATHS.flatMap(({ module, path, prefix }) => {
          const page = chunks.find((c) => c.isDynamicEntry && c.facadeModuleId?.endsWith(`/${module}.tsx`));
          if (!page) throw new Error(`page preload: no chunk for ${module}`);
          const files = new Set<string>();
          const visit = (file: string) => {
            if (files.has(file) || file === entry?.fileName) return;
            files.add(file);
            for (const next of byFile.get(file)?.imports ?? []) visit(next);
          };
          visit(page.fileName);
          return [[path, prefix ? 1 : 0, [...files].map((f) => `/${f}`)]];
        });
        const script =
          `(function(){var t=${JSON.stringify(table)},p=location.pathname;` +
          `for(var i=0;i<t.length;i++)if(t[i][1]?p.indexOf(t[i][0])===0:p===t[i][0]){` +
          `for(var j=0;j<t[i][2].length;j++){var l=document.createElement('link');l.rel='modulepreload';l.href=t[i][2][j];document.head.appendChild(l);}break;}})();`;
        // Before the main script and the style sheet, which a script would wait for.
        const at = html.indexOf('<script type="module"');
        if (at < 0) throw new Error('page preload: no main script in the page shell');
        return `${html.slice(0, at)}<script>${script}</script>\n    ${html.slice(at)}`;
      },
    },
  };
}

// The metrics engine's worker is an entry of the page's build, not a bundle
// of its own: it shares the parsers and the engine with the page's chunks
// instead of carrying a second copy of them. What it loads must not reach
// the page's entry (which would start the interface in the worker).
const ENGINE_WORKER = 'engine-worker';
const ENGINE_WORKER_FILE = `assets/${ENGINE_WORKER}.js`;
function engineWorkerEntry(): Plugin {
  return {
    name: 'korvel-engine-worker',
    apply: 'build',
    generateBundle(_options, bundle) {
      const { byFile } = chunksOf(bundle);
      const seen = new Set<string>();
      const visit = (file: string) => {
        if (seen.has(file)) return;
        seen.add(file);
        const chunk = byFile.get(file);
        if (!chunk) this.error(`engine worker: no chunk ${file}`);
        if (chunk.isEntry && chunk.name !== ENGINE_WORKER) this.error(`engine worker: loads the page's entry ${file}`);
        if (chunk.dynamicImports.length > 0 && file !== ENGINE_WORKER_FILE) this.error(`engine worker: ${file} loads code on demand`);
        chunk.imports.forEach(visit);
      };
      if (!byFile.has(ENGINE_WORKER_FILE)) this.error('engine worker: no entry');
      visit(ENGINE_WORKER_FILE);
    },
  };
}

export default defineConfig(({ command }) => ({
  plugins: [react(), tailwindcss(), pagePreload(), engineWorkerEntry()],
  base: '/',
  // wouter reads the address through the use-sync-external-store shim, a
  // fallback for React before 18 that the interface's React has built in.
  resolve: { alias: { 'use-sync-external-store/shim/index.js': 'react' } },
  // The program's version: the CMake build passes project()'s (which it
  // checks package.json against); plain vite or vitest runs read package.json.
  define: {
    __KORVEL_VERSION__: JSON.stringify(process.env.KORVEL_VERSION ?? packageVersion),
    // The update feed's origin, for the updater's log lines.
    __KORVEL_UPDATE_ORIGIN__: JSON.stringify(process.env.KORVEL_UPDATE_ORIGIN ?? 'https://updates.korvel.dev'),
    // The development server serves the module itself.
    __ENGINE_WORKER_URL__: JSON.stringify(command === 'build' ? `/${ENGINE_WORKER_FILE}` : '/src/features/metrics/api/engine.worker.ts'),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'safari16',
    // The assets are embedded in the program; no source maps ship with it.
    sourcemap: false,
    // Smaller than esbuild's output: every byte is embedded, and parsed at start-up.
    minify: 'terser',
    terserOptions: { ecma: 2020, module: true, toplevel: true, compress: { passes: 3 }, format: { comments: false } },
    cssMinify: 'lightningcss',
    rollupOptions: {
      input: { index: 'index.html', [ENGINE_WORKER]: 'src/features/metrics/api/engine.worker.ts' },
      // The worker is asked for by a fixed name.
      output: { entryFileNames: (chunk) => (chunk.name === ENGINE_WORKER ? ENGINE_WORKER_FILE : 'assets/[name]-[hash].js') },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    testTimeout: 30_000,
  },
}));
