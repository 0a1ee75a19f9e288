// Reading messages and tool blocks the same way in every metric processor.
import {
  isBlock,
  isObject,
  isStructuredContent,
  type ContentBlock,
  type NormalizedMessage,
  type NormalizedSession,
} from '../../../lib/transcript';
import type { KeywordSet } from './keywords';
import { ANY_RESULT_KEYWORD, ERROR_INDICATORS, resultKeywordSet } from './resultKeywords';

export function collectToolUses(session: NormalizedSession): ContentBlock[] {
  const out: ContentBlock[] = [];
  for (const m of session.messages) if (isStructuredContent(m.content)) for (const b of m.content.toolUses) out.push(b);
  return out;
}

export function collectToolResults(session: NormalizedSession): ContentBlock[] {
  const out: ContentBlock[] = [];
  for (const m of session.messages) if (isStructuredContent(m.content)) for (const b of m.content.toolResults) out.push(b);
  return out;
}

/**
 * Tool uses with one entry per id, at the place of its first appearance and
 * with the latest block for it (a Copilot call shows up once when requested
 * and again when completed). Uses without an id each count.
 */
export function uniqueToolUses(uses: ContentBlock[]): ContentBlock[] {
  const out: ContentBlock[] = [];
  const at = new Map<string, number>();
  for (const u of uses) {
    const id = typeof u.id === 'string' && u.id !== '' ? u.id : undefined;
    if (id === undefined) {
      out.push(u);
      continue;
    }
    const i = at.get(id);
    if (i === undefined) {
      at.set(id, out.length);
      out.push(u);
    } else {
      out[i] = u;
    }
  }
  return out;
}

function textBlocksOf(list: unknown): string[] {
  if (!Array.isArray(list)) return [];
  const out: string[] = [];
  for (const b of list) if (isBlock(b, 'text') && typeof b.text === 'string') out.push(b.text);
  return out;
}

export function getMessageText(m: NormalizedMessage): string {
  const c = m.content;
  if (typeof c === 'string') return c;
  if (Array.isArray(c)) return textBlocksOf(c).join('\n');
  if (!isObject(c)) return '';
  const parts: string[] = [];
  if (typeof c.text === 'string' && c.text !== '') parts.push(c.text);
  parts.push(...textBlocksOf(c.structured));
  return parts.join('\n');
}

export function getPrimaryText(m: NormalizedMessage): string {
  const c = m.content;
  if (typeof c === 'string') return c;
  if (isStructuredContent(c) && typeof c.text === 'string') return c.text;
  return '';
}

export function extractContent(m: NormalizedMessage): string {
  const c = m.content;
  if (typeof c === 'string') return c;
  if (isStructuredContent(c)) return typeof c.text === 'string' ? c.text : '';
  return JSON.stringify(c ?? '') ?? '';
}

/** A tool result's content as text; its lower case is worked out only when asked for. */
export class ResultText {
  #lower: string | undefined;
  #anyKeyword: boolean | undefined;
  constructor(readonly text: string) {}
  get lower(): string {
    return (this.#lower ??= this.text.toLowerCase());
  }
  /** Whether the lower-cased text holds one of the set's keywords (a set made by resultKeywordSet). */
  holds(set: KeywordSet): boolean {
    this.#anyKeyword ??= ANY_RESULT_KEYWORD.test(this.text);
    return this.#anyKeyword && set.test(this.text);
  }
}

const contentTexts = new WeakMap<object, ResultText>();

function computeContentText(content: unknown): string {
  if (content === undefined || content === null) return '';
  if (typeof content === 'string') return content;
  // A list of blocks reads as its texts; a JSON dump would mix field names
  // and escapes into what is searched and quoted.
  if (Array.isArray(content) && content.every((b) => isObject(b))) {
    const texts = textBlocksOf(content);
    if (texts.length > 0 || content.length === 0) return texts.join('\n');
  }
  return JSON.stringify(content) ?? '';
}

/** A tool result's content as text; worked out once per block. */
export function resultText(block: ContentBlock): ResultText {
  let v = contentTexts.get(block);
  if (!v) {
    v = new ResultText(computeContentText(block.content));
    contentTexts.set(block, v);
  }
  return v;
}

const ERROR_INDICATOR_SET = resultKeywordSet(ERROR_INDICATORS);

export function hasErrorIndicators(block: ContentBlock): boolean {
  if (block.is_error === true) return true;
  return resultText(block).holds(ERROR_INDICATOR_SET);
}

export function containsAny(haystack: string, needles: readonly string[]): boolean {
  for (const n of needles) if (haystack.includes(n)) return true;
  return false;
}

/** Nearest integer, halves upward. */
export function round(x: number): number {
  return Math.floor(x + 0.5);
}

/** Two decimals, halves upward (1.005 gives 1.01, not 1). */
export function round2(x: number): number {
  return Math.floor(Number((x * 100).toFixed(6)) + 0.5) / 100;
}

/** A ratio over nothing is not applicable: null, and no tip is given for it. */
export function ratio(numerator: number, denominator: number): number | null {
  return denominator === 0 ? null : numerator / denominator;
}

export function mean(xs: readonly number[]): number | null {
  if (xs.length === 0) return null;
  let s = 0;
  for (const x of xs) s += x;
  return s / xs.length;
}

/** null-safe comparisons: a value that is not applicable satisfies no threshold. */
export const above = (v: number | null, t: number): boolean => v !== null && v > t;
export const below = (v: number | null, t: number): boolean => v !== null && v < t;
export const atMost = (v: number | null, t: number): boolean => v !== null && v <= t;
export const mapNull = (v: number | null, f: (x: number) => number): number | null => (v === null ? null : f(v));

export function countLines(text: string): number {
  let n = 1;
  for (let i = text.indexOf('\n'); i !== -1; i = text.indexOf('\n', i + 1)) n++;
  return n;
}

const NOT_BLANK = /\S/;
export function countNonBlankLines(text: string): number {
  let n = 0;
  let start = 0;
  for (;;) {
    const end = text.indexOf('\n', start);
    const line = end === -1 ? text.slice(start) : text.slice(start, end);
    if (NOT_BLANK.test(line)) n++;
    if (end === -1) return n;
    start = end + 1;
  }
}

/** Tool uses by id, for the result → tool lookups. */
export function toolNamesById(uses: ContentBlock[]): Map<string, string> {
  const m = new Map<string, string>();
  for (const u of uses) if (typeof u.id === 'string') m.set(u.id, typeof u.name === 'string' ? u.name : String(u.name));
  return m;
}

export function toolName(u: ContentBlock): string {
  return typeof u.name === 'string' ? u.name : '';
}
