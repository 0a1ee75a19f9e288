// The syntax highlighter's core, loaded once on first use for every view
// that highlights (transcript markdown, diffs, context files), and its
// grammars, each loaded once on first use.

export type PrismCore = typeof import('prismjs');

let core: Promise<PrismCore> | null = null;

/** The core in manual mode: it must never go over the page by itself. */
export function loadPrismCore(): Promise<PrismCore> {
  core ??= (async () => {
    const g = globalThis as { Prism?: { manual?: boolean } };
    g.Prism = { ...(g.Prism ?? {}), manual: true };
    const m = await import('prismjs');
    const prism = ((m as unknown as { default?: PrismCore }).default ?? m) as PrismCore;
    (globalThis as { Prism?: unknown }).Prism = prism;
    return prism;
  })();
  return core;
}

// Grammars by name, each with those it extends (loaded first).
const GRAMMARS: Record<string, { needs?: string[]; load: () => Promise<unknown> }> = {
  typescript: { load: () => import('prismjs/components/prism-typescript') },
  jsx: { load: () => import('prismjs/components/prism-jsx') },
  tsx: { needs: ['jsx', 'typescript'], load: () => import('prismjs/components/prism-tsx') },
  python: { load: () => import('prismjs/components/prism-python') },
  bash: { load: () => import('prismjs/components/prism-bash') },
  json: { load: () => import('prismjs/components/prism-json') },
  yaml: { load: () => import('prismjs/components/prism-yaml') },
  markdown: { load: () => import('prismjs/components/prism-markdown') },
  sql: { load: () => import('prismjs/components/prism-sql') },
  rust: { load: () => import('prismjs/components/prism-rust') },
  go: { load: () => import('prismjs/components/prism-go') },
  java: { load: () => import('prismjs/components/prism-java') },
  c: { load: () => import('prismjs/components/prism-c') },
  cpp: { needs: ['c'], load: () => import('prismjs/components/prism-cpp') },
  toml: { load: () => import('prismjs/components/prism-toml') },
};
// In the core: no load needed.
const BUILT_IN = new Set(['javascript', 'markup', 'css', 'clike']);

const grammars = new Map<string, Promise<boolean>>();

/** Loads the grammar `name` and those it extends; false when it has none or it failed (logged). */
export function loadPrismGrammar(name: string): Promise<boolean> {
  if (BUILT_IN.has(name)) return Promise.resolve(true);
  const g = GRAMMARS[name];
  if (!g) return Promise.resolve(false);
  let p = grammars.get(name);
  if (!p) {
    p = (async () => {
      await loadPrismCore(); // a grammar adds itself to the global core
      for (const n of g.needs ?? []) if (!(await loadPrismGrammar(n))) return false;
      await g.load();
      return true;
    })().catch((e) => {
      console.warn(`Failed to load the ${name} grammar:`, e);
      return false;
    });
    grammars.set(name, p);
  }
  return p;
}
