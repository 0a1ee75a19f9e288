// The syntax highlighter's core, loaded once on first use for every view
// that highlights (transcript markdown, diffs, context files).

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
