// The transcript view's rules that need no DOM: which items show, when a
// text is markdown, how long texts are cut, the one-line summaries.
import type { DisplayItem, DisplayMessage } from './display';
import { safeJson } from './timelineProcessor';
import { byteSize } from '../../../lib/byteSize';
import { isObject } from '../../../lib/transcript/types';

export type MessageOrder = 'newest-first' | 'oldest-first';
export const ORDER_KEY = 'sessionMessageOrder';

export function isShown(item: DisplayMessage, showMeta: boolean): boolean {
  const m = item.originalMessage;
  if (m.type === 'meta' && !showMeta) return false;
  if (m.type === 'assistant_response' && typeof m.content === 'string' && m.content.trim() === '') return false;
  return true;
}

export function visibleItems(items: readonly DisplayItem[], showMeta: boolean, order: MessageOrder): DisplayItem[] {
  const shown = items.filter((i) =>
    i.displayType === 'group' ? i.messages.every((m) => isShown(m, showMeta)) : isShown(i, showMeta),
  );
  return order === 'newest-first' ? shown.reverse() : shown;
}

/**
 * The list's row keys: the items' ids, made unique. Lines written in the
 * same millisecond share an id, and rows of one key share one measured
 * height and one watched element, so a card that grew would overlap the
 * next. Repeats are numbered from the oldest, so new messages leave the
 * keys of those shown alone.
 */
export function rowKeys(items: readonly DisplayItem[], order: MessageOrder): string[] {
  const keys = new Array<string>(items.length);
  const used = new Set<string>();
  const repeats = new Map<string, number>();
  for (let k = 0; k < items.length; k++) {
    const i = order === 'newest-first' ? items.length - 1 - k : k;
    const id = items[i].id;
    let key = id;
    let n = repeats.get(id) ?? 0;
    while (used.has(key)) key = `${id}#${++n}`;
    repeats.set(id, n);
    used.add(key);
    keys[i] = key;
  }
  return keys;
}

const MARKDOWN_SIGNS = [
  /\*\*[^*]+\*\*/,
  /\*[^*]+\*/,
  // The view's own placeholders are italic by underscores ("_[Encrypted ...]_").
  /(^|\s)_[^_\n]+_(?=\s|$)/m,
  /`[^`]+`/,
  /^#{1,6}\s/m,
  /^\s*[-*+]\s/m,
  /^\s*\d+\.\s/m,
  /\[[^\]]*\]\([^)]*\)/,
  /```/,
];

export function looksLikeMarkdown(text: string): boolean {
  if (!text || text.length < 10) return false;
  return MARKDOWN_SIGNS.some((re) => re.test(text));
}

export const MAX_LINES = 500;
export const MAX_BYTES = 50_000;

export interface Truncated {
  text: string;
  truncated: boolean;
  totalLines: number;
  keptLines: number;
}

function utf8Length(s: string): number {
  let n = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff) {
      n += 4;
      i++;
    } else n += 3;
  }
  return n;
}

/** Cuts to the line limit, then (a few huge lines) to whole lines within the byte limit. */
export function truncateText(text: string, maxLines = MAX_LINES, maxBytes = MAX_BYTES): Truncated {
  const lines = text.split('\n');
  let kept = lines.length > maxLines ? lines.slice(0, maxLines) : lines;
  let out = kept === lines ? text : kept.join('\n');
  if (out.length * 3 > maxBytes && utf8Length(out) > maxBytes) {
    let bytes = 0;
    let n = 0;
    for (; n < kept.length; n++) {
      bytes += utf8Length(kept[n]) + 1;
      if (bytes > maxBytes) break;
    }
    if (n === 0) {
      // One line alone is too long: keep its start, on a character boundary.
      let cut = Math.min(kept[0].length, maxBytes);
      while (cut > 0 && utf8Length(kept[0].slice(0, cut)) > maxBytes) cut = Math.floor(cut * 0.9);
      if (cut > 0 && /[\ud800-\udbff]/.test(kept[0][cut - 1])) cut--;
      return { text: kept[0].slice(0, cut), truncated: true, totalLines: lines.length, keptLines: 0 };
    }
    kept = kept.slice(0, n);
    out = kept.join('\n');
  }
  return { text: out, truncated: kept.length < lines.length, totalLines: lines.length, keptLines: kept.length };
}

export function toolSummary(name: string, input: unknown): string | undefined {
  if (!isObject(input)) return undefined;
  const text = (k: string) => (typeof input[k] === 'string' ? (input[k] as string) : undefined);
  switch (name.toLowerCase()) {
    case 'bash':
    case 'shell':
      return text('command');
    case 'read':
    case 'edit':
    case 'write':
      return text('file_path') ?? text('filePath');
    case 'str_replace_editor': {
      const cmd = text('command');
      const p = text('path');
      if (cmd && p) return `${cmd}: ${p}`;
      return p ?? cmd;
    }
    case 'multiedit':
      return text('file_path');
    case 'grep':
    case 'glob':
      return text('pattern');
    case 'task':
    case 'webfetch':
      return text('prompt');
    default:
      return undefined;
  }
}

export function previewToolResult(value: unknown): string {
  if (typeof value === 'string') return value.length > 100 ? `${value.slice(0, 100)}...` : value;
  if (Array.isArray(value)) return `Array with ${value.length} items`;
  if (isObject(value)) {
    const keys = Object.keys(value);
    return `Object with ${keys.length} properties: ${keys.slice(0, 3).join(', ')}${keys.length > 3 ? '...' : ''}`;
  }
  return String(value);
}

const CLAUDE_MD_LINE = /^[\s│├└⎿*-]*([^\r\n]*?claude\.md)/i;

/** Mentions of agent instruction files in a tool result (a tree or list line naming one). */
export function claudeMdMentions(text: string): string[] {
  const out: string[] = [];
  for (const line of text.split(/\r?\n/)) {
    const m = CLAUDE_MD_LINE.exec(line);
    if (!m) continue;
    const run = m[1].trim();
    if (run && !run.startsWith('//')) out.push(run);
  }
  return out;
}

export function jsonText(value: unknown): string {
  return typeof value === 'string' ? value : safeJson(value, 2);
}

export function formatSize(size: number | null | undefined): string | undefined {
  return size === null || size === undefined ? undefined : byteSize(size);
}

export function formatDuration(ms: number | null | undefined): string {
  if (!ms) return '0m';
  const m = Math.floor(ms / 60_000);
  const h = Math.floor(ms / 3_600_000);
  return h > 0 ? `${h}h ${m % 60}m` : `${m}m`;
}

export interface StatusSquare {
  picture: 'chart' | 'sparkles' | 'x-circle' | 'none' | 'warning' | 'cloud-up';
  color: 'success' | 'muted' | 'info' | 'error';
  tooltip: string;
  clickable: boolean;
}

export function processingSquare(s: { filePath?: string | null; processingStatus?: string | null }): StatusSquare {
  if (!s.filePath) return { picture: 'chart', color: 'success', tooltip: 'Metrics Only', clickable: false };
  switch (s.processingStatus) {
    case 'processing':
      return { picture: 'none', color: 'info', tooltip: 'AI Processing...', clickable: false };
    case 'completed':
      return { picture: 'sparkles', color: 'success', tooltip: 'AI Processed', clickable: false };
    case 'failed':
      return { picture: 'x-circle', color: 'error', tooltip: 'AI Processing Failed', clickable: true };
    default:
      return { picture: 'sparkles', color: 'muted', tooltip: 'Pending AI Processing', clickable: true };
  }
}

export function uploadSquare(s: { syncFailedReason?: string | null; syncedToServer?: boolean }): StatusSquare {
  if (s.syncFailedReason) return { picture: 'warning', color: 'error', tooltip: 'Sync Failed', clickable: true };
  if (s.syncedToServer) return { picture: 'cloud-up', color: 'success', tooltip: 'Synced', clickable: false };
  return { picture: 'cloud-up', color: 'muted', tooltip: 'Not synced', clickable: true };
}

export interface CommitRange {
  first: string;
  /** None for an ended session without commits: the first commit stands alone. */
  second?: string | 'UNSTAGED';
  tooltip: string;
}

/** The card's commit range; `ended`: the session is no longer live, so its working tree is not its work. */
export function commitRange(first?: string | null, latest?: string | null, ended = false): CommitRange | undefined {
  if (!first) return undefined;
  const a = first.slice(0, 7);
  const b = latest ? latest.slice(0, 7) : undefined;
  if (b && a !== b) return { first: a, second: b, tooltip: `Changes from ${first} to ${latest}` };
  if (ended) return { first: a, tooltip: 'No commits during this session' };
  return { first: a, second: 'UNSTAGED', tooltip: `Unstaged changes from ${first}` };
}

export function sumDiffStats(files: ReadonlyArray<{ stats?: { additions?: number; deletions?: number } }>) {
  let additions = 0;
  let deletions = 0;
  for (const f of files) {
    additions += f.stats?.additions ?? 0;
    deletions += f.stats?.deletions ?? 0;
  }
  return { additions, deletions };
}
