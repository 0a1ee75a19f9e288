// Syntax highlighting of diff lines with the highlighter the interface ships
// (Prism), chosen by the file's name. Loaded on first use, grammar by grammar.
import { loadPrismCore, loadPrismGrammar, type PrismCore as Prism } from '../../../lib/prism';
import type { DiffLine } from './diff';

type Token = import('prismjs').Token;

/** A run of text with the highlighter's class names ('' for plain text). */
export interface Piece {
  text: string;
  cls: string;
}


const BY_EXTENSION: Record<string, string> = {
  ts: 'typescript', mts: 'typescript', cts: 'typescript', tsx: 'tsx',
  js: 'javascript', mjs: 'javascript', cjs: 'javascript', jsx: 'jsx',
  py: 'python', sh: 'bash', bash: 'bash', zsh: 'bash',
  json: 'json', jsonl: 'json', yml: 'yaml', yaml: 'yaml', toml: 'toml',
  md: 'markdown', markdown: 'markdown', sql: 'sql', rs: 'rust', go: 'go', java: 'java',
  c: 'c', h: 'c', cc: 'cpp', cpp: 'cpp', cxx: 'cpp', hpp: 'cpp', hh: 'cpp', hxx: 'cpp',
  css: 'css', html: 'markup', htm: 'markup', xml: 'markup', svg: 'markup', vue: 'markup',
};

/** The highlighter's language for a file name, or null when it has none. */
export function languageOf(path: string): string | null {
  const name = path.slice(path.lastIndexOf('/') + 1).toLowerCase();
  if (name === 'cmakelists.txt') return null;
  const dot = name.lastIndexOf('.');
  if (dot <= 0 && !name.startsWith('.')) return null;
  return BY_EXTENSION[name.slice(dot + 1)] ?? null;
}

/** The highlighter with `language` ready, or null when either cannot be had. */
export async function loadHighlighter(language: string): Promise<Prism | null> {
  try {
    const prism = await loadPrismCore();
    return (await loadPrismGrammar(language)) && prism.languages[language] ? prism : null;
  } catch (e) {
    console.warn('Failed to load the syntax highlighter:', e);
    return null;
  }
}

const MAX_DEPTH = 16;

/**
 * The highlighter's tokens of a text cut at its line breaks: one list of
 * pieces per line, each piece carrying the classes of every token around it.
 */
export function tokenLines(stream: Array<string | Token>): Piece[][] {
  const lines: Piece[][] = [[]];
  const put = (text: string, cls: string) => {
    const parts = text.split('\n');
    parts.forEach((part, i) => {
      if (i > 0) lines.push([]);
      if (part) lines[lines.length - 1].push({ text: part, cls });
    });
  };
  const walk = (t: string | Token | Array<string | Token>, cls: string, depth: number) => {
    if (typeof t === 'string') return put(t, cls);
    if (Array.isArray(t)) return t.forEach((x) => walk(x, cls, depth));
    const alias = Array.isArray(t.alias) ? t.alias.join(' ') : (t.alias ?? '');
    const own = `${cls} token ${t.type} ${alias}`.replace(/\s+/g, ' ').trim();
    if (depth >= MAX_DEPTH) return put(String(t.content), own);
    walk(t.content as string | Token | Array<string | Token>, own, depth + 1);
  };
  walk(stream, '', 0);
  return lines;
}

// Past this the text of one side of a hunk is shown plain: highlighting
// it would hold up the page.
export const MAX_HIGHLIGHT_CHARS = 200_000;

/** The lines of one side of a hunk, highlighted; null when it is too long to. */
export function highlightSide(prism: Prism, language: string, lines: readonly string[]): Piece[][] | null {
  const text = lines.join('\n');
  if (text.length > MAX_HIGHLIGHT_CHARS) return null;
  const grammar = prism.languages[language];
  if (!grammar) return null;
  const out = tokenLines(prism.tokenize(text, grammar));
  while (out.length < lines.length) out.push([]);
  return out;
}

/**
 * Highlighting for the lines of a diff, hunk by hunk: the old side (context
 * and removed lines) and the new side (context and added lines) are each
 * highlighted as one text, so a construct spanning lines keeps its colour.
 * Lines without an entry are shown plain.
 */
export function highlightDiff(prism: Prism, language: string, lines: readonly DiffLine[]): Map<DiffLine, Piece[]> {
  const out = new Map<DiffLine, Piece[]>();
  const flush = (hunk: DiffLine[]) => {
    const before = hunk.filter((l) => l.kind !== 'add');
    const after = hunk.filter((l) => l.kind !== 'del');
    const old = highlightSide(prism, language, before.map((l) => l.text));
    const now = highlightSide(prism, language, after.map((l) => l.text));
    if (old) before.forEach((l, i) => l.kind === 'del' && out.set(l, old[i]));
    if (now) after.forEach((l, i) => out.set(l, now[i]));
  };
  let hunk: DiffLine[] = [];
  for (const l of lines) {
    if (l.kind !== 'hunk') hunk.push(l);
    else {
      flush(hunk);
      hunk = [];
    }
  }
  flush(hunk);
  return out;
}
