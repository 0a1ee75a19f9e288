// Markdown to HTML for transcript text. The parser, the highlighter (core,
// then its grammars) and the sanitiser are loaded on first use only.
import type { DOMPurify } from 'dompurify';
import type { Marked, MarkedExtension } from 'marked';
import { loadPrismCore, loadPrismGrammar, type PrismCore } from '../../../lib/prism';
import { configurePurifier, PURIFY_CONFIG } from './sanitize';

// The languages code blocks are highlighted in (each loaded with those it extends).
const LANGUAGES = ['typescript', 'jsx', 'tsx', 'python', 'bash', 'json', 'yaml', 'markdown', 'sql', 'rust', 'go', 'java'];
const GRAMMARS: ReadonlyArray<[string, () => Promise<unknown>]> = LANGUAGES.map((name) => [
  name,
  () => loadPrismGrammar(name), // logs its own failure
]);

export interface MarkdownModules {
  loadMarked: () => Promise<typeof import('marked')>;
  loadPrism: () => Promise<PrismCore>;
  grammars: ReadonlyArray<[string, () => Promise<unknown>]>;
  loadPurify: () => Promise<DOMPurify>;
}

const defaultModules: MarkdownModules = {
  loadMarked: () => import('marked'),
  loadPrism: loadPrismCore,
  grammars: GRAMMARS,
  loadPurify: async () => {
    const mod = await import('dompurify');
    return configurePurifier(mod.default);
  },
};

interface Loaded {
  marked?: Marked;
  prism?: PrismCore | null;
  purify?: DOMPurify;
}

const UNDERLINE = /^ {0,3}(?:=+|-+)[ \t]*$/;
const BLANK = /^[ \t]*$/;

/**
 * Whether a setext heading (text over a line of "=" or "-") may start at the
 * beginning of `src`: some later line, before the first blank line, could
 * underline it. When not, the parser's heading rule cannot match and is
 * skipped; that rule walks the whole paragraph character by character, which
 * in the window's script engine costs tens of milliseconds a message.
 */
export function mayHoldSetextHeading(src: string): boolean {
  let start = src.indexOf('\n');
  while (start !== -1) {
    const next = src.indexOf('\n', start + 1);
    const line = src.slice(start + 1, next === -1 ? src.length : next);
    if (UNDERLINE.test(line)) return true;
    // The heading's text never runs across a blank line.
    if (next !== -1 && BLANK.test(line)) return false;
    start = next;
  }
  return false;
}

/** The parser's setext heading rule, run only where `mayHoldSetextHeading`. */
export const skipImpossibleSetextHeadings: MarkedExtension = {
  // false falls back to the parser's own rule; undefined is "no heading here".
  tokenizer: { lheading: (src: string) => (mayHoldSetextHeading(src) ? false : undefined) },
};

export function createMarkdownRenderer(modules: MarkdownModules = defaultModules) {
  const loaded: Loaded = {};
  let prismLoading: Promise<PrismCore | null> | undefined;

  function escapeHtml(s: string): string {
    return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  async function loadPrism(): Promise<PrismCore | null> {
    prismLoading ??= (async () => {
      let prism: PrismCore;
      try {
        prism = await modules.loadPrism();
      } catch (e) {
        console.warn('Failed to load the syntax highlighter:', e);
        return null;
      }
      for (const [name, load] of modules.grammars) {
        try {
          await load();
        } catch (e) {
          console.warn(`Failed to load the ${name} grammar:`, e);
          break;
        }
      }
      return prism;
    })();
    return prismLoading;
  }

  async function marked(): Promise<Marked> {
    if (!loaded.marked) {
      const { Marked } = await modules.loadMarked();
      const m = new Marked({ gfm: true, breaks: true });
      m.use(skipImpossibleSetextHeadings);
      m.use({
        renderer: {
          code({ text, lang }) {
            const info = (lang ?? '').trim().split(/\s+/)[0] ?? '';
            const cls = `language-${escapeHtml(info || 'plaintext')}`;
            const prism = loaded.prism;
            let body = escapeHtml(text);
            const grammar = info && prism ? prism.languages[info] : undefined;
            if (prism && grammar) {
              try {
                body = prism.highlight(text, grammar, info);
              } catch (e) {
                console.warn('Failed to highlight code:', e);
              }
            }
            return `<pre class="${cls}"><code class="${cls}">${body}</code></pre>\n`;
          },
        },
      });
      loaded.marked = m;
    }
    return loaded.marked;
  }

  return async function renderMarkdownToHtml(text: string, sanitize = true, highlight = true): Promise<string> {
    try {
      const m = await marked();
      if (highlight && loaded.prism === undefined) loaded.prism = await loadPrism();
      const saved = loaded.prism;
      if (!highlight) loaded.prism = null;
      let html: string;
      try {
        html = m.parse(text, { async: false }) as string;
      } finally {
        loaded.prism = saved;
      }
      if (sanitize) {
        loaded.purify ??= await modules.loadPurify();
        html = loaded.purify.sanitize(html, { ...PURIFY_CONFIG, RETURN_TRUSTED_TYPE: false }) as string;
      }
      return html;
    } catch (e) {
      console.error('Failed to parse markdown:', e);
      return '';
    }
  };
}

export const renderMarkdownToHtml = createMarkdownRenderer();
