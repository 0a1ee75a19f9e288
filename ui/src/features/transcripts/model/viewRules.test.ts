import { describe, expect, it } from 'vitest';
import type { DisplayGroup, DisplayMessage } from './display';
import {
  claudeMdMentions,
  commitRange,
  formatDuration,
  formatSize,
  looksLikeMarkdown,
  previewToolResult,
  processingSquare,
  rowKeys,
  toolSummary,
  truncateText,
  uploadSquare,
  visibleItems,
} from './viewRules';

const item = (id: string, type: string, content: unknown = 'x'): DisplayMessage =>
  ({
    id,
    timestamp: '',
    displayType: 'single',
    role: 'user',
    displayMetadata: { icon: 'MSG', title: 'M', borderColor: 'neutral' },
    contentBlocks: [],
    originalMessage: { id, timestamp: '', type, content, metadata: {} },
  }) as DisplayMessage;
const group = (a: DisplayMessage, b: DisplayMessage): DisplayGroup => ({
  id: `group-${a.id}`,
  displayType: 'group',
  timestamp: '',
  messages: [a, b],
  groupType: 'tool_pair',
});

describe('visible items', () => {
  const items = [
    item('u', 'user_input'),
    item('m', 'meta'),
    item('blank', 'assistant_response', '  \n '),
    item('a', 'assistant_response', 'hi'),
    group(item('t', 'tool_use'), item('r', 'tool_result')),
    group(item('t2', 'tool_use'), item('mr', 'meta')),
  ];
  const ids = (xs: ReturnType<typeof visibleItems>) => xs.map((x) => x.id);
  it.each([
    [false, 'oldest-first', ['u', 'a', 'group-t']],
    [true, 'oldest-first', ['u', 'm', 'a', 'group-t', 'group-t2']],
    [false, 'newest-first', ['group-t', 'a', 'u']],
  ] as const)('showMeta %s, %s', (showMeta, order, expected) => {
    expect(ids(visibleItems(items, showMeta, order))).toEqual(expected);
  });
});

describe('row keys', () => {
  // Codex lines of one millisecond share an id: a context record, the turn context, the next.
  const keys = (ids: string[], order: 'oldest-first' | 'newest-first') =>
    rowKeys(ids.map((id) => item(id, 'meta')), order);
  it.each<[string, string[], 'oldest-first' | 'newest-first', string[]]>([
    ['ids of their own stay', ['a', 'b', 'c'], 'oldest-first', ['a', 'b', 'c']],
    ['repeats are numbered from the oldest', ['t', 't', 'u', 't'], 'oldest-first', ['t', 't#1', 'u', 't#2']],
    ['newest first, the oldest keeps the plain id', ['t', 'u', 't'], 'newest-first', ['t#1', 'u', 't']],
    ['an id that looks like a numbered repeat', ['t', 't#1', 't'], 'oldest-first', ['t', 't#1', 't#2']],
  ])('%s', (_what, ids, order, want) => {
    const got = keys(ids, order);
    expect(got).toEqual(want);
    expect(new Set(got).size).toBe(got.length);
  });

  it('a message arriving leaves the keys of those shown alone', () => {
    // Newest first: the new ones come in at the top.
    const before = keys(['t', 'u', 't'], 'newest-first');
    const after = keys(['t', 'v', 't', 'u', 't'], 'newest-first');
    expect(after.slice(2)).toEqual(before);
    expect(keys(['t', 'u', 't', 'v', 't'], 'oldest-first').slice(0, 3)).toEqual(keys(['t', 'u', 't'], 'oldest-first'));
  });
});

describe('markdown and truncation', () => {
  it.each([
    ['**a**', false],
    ['a plain sentence without marks', false],
    ['this has **one** bold word', true],
    ['# Title here', true],
    ['  - item one', true],
    ['see [docs](https://x.example)', true],
    ['2 * 3 = 6 and more text', false],
    ['_[Encrypted reasoning - not displayed]_', true],
    ['a snake_case_name in text', false],
  ])('%j looks like markdown: %s', (text, yes) => {
    expect(looksLikeMarkdown(text)).toBe(yes);
  });

  const nLines = (n: number) => Array.from({ length: n }, (_, i) => `line ${i}`).join('\n');
  it('800 lines keep 500 and count 300 hidden; exactly 500 are not cut', () => {
    expect(truncateText(nLines(800))).toMatchObject({ truncated: true, totalLines: 800, keptLines: 500 });
    expect(truncateText(nLines(800)).text).toBe(nLines(500));
    expect(truncateText(nLines(500))).toMatchObject({ truncated: false, keptLines: 500 });
  });

  it('cuts a text over the byte limit in few lines to whole lines, and one huge line on a character boundary', () => {
    const big = ['a'.repeat(30_000), 'é'.repeat(20_000), 'z'].join('\n');
    expect(truncateText(big)).toMatchObject({ truncated: true, totalLines: 3, keptLines: 1 });
    const one = '😀'.repeat(20_000);
    const cut = truncateText(one);
    expect(cut.truncated).toBe(true);
    expect(new TextEncoder().encode(cut.text).length).toBeLessThanOrEqual(50_000);
    expect(cut.text).toBe('😀'.repeat(cut.text.length / 2));
  });
});

describe('tool summaries and previews', () => {
  it.each([
    ['Bash', { command: 'ls -la' }, 'ls -la'],
    ['Read', { filePath: '/a.ts' }, '/a.ts'],
    ['str_replace_editor', { command: 'view', path: '/b' }, 'view: /b'],
    ['str_replace_editor', { command: 'view' }, 'view'],
    ['Grep', { pattern: 42 }, undefined],
    ['Task', { prompt: 'find it' }, 'find it'],
    ['Other', { command: 'x' }, undefined],
  ])('%s %j -> %s', (name, input, summary) => {
    expect(toolSummary(name, input)).toBe(summary);
  });

  it.each([
    ['x'.repeat(101), 'x'.repeat(100) + '...'],
    [[1, 2], 'Array with 2 items'],
    [{ a: 1, b: 2, c: 3, d: 4, e: 5 }, 'Object with 5 properties: a, b, c...'],
    [{ a: 1 }, 'Object with 1 properties: a'],
    [null, 'null'],
  ])('preview of %j', (value, text) => {
    expect(previewToolResult(value)).toBe(text);
  });

  it('finds CLAUDE.md mentions in tree lines and skips comments', () => {
    expect(claudeMdMentions('src/\n└── CLAUDE.md\n// CLAUDE.md\n  - docs/claude.MD here')).toEqual(['── CLAUDE.md', 'docs/claude.MD']);
    expect(claudeMdMentions('nothing here')).toEqual([]);
  });
});

describe('active session card rules', () => {
  it.each([
    [1536, '1.5 KB'],
    [1024, '1 KB'],
    [0, '0 B'],
    [500, '500 B'],
    [5 * 1024 * 1024, '5 MB'],
    [undefined, undefined],
  ])('size %s is %s', (size, text) => {
    expect(formatSize(size)).toBe(text);
  });

  it.each([
    [3_900_000, '1h 5m'],
    [undefined, '0m'],
    [300_000, '5m'],
  ])('duration %s is %s', (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });

  it('the commit range shows UNSTAGED when the short forms match or no latest commit', () => {
    expect(commitRange('abcdef1234', 'abcdef1999')?.second).toBe('UNSTAGED');
    expect(commitRange('abcdef1234', null)?.tooltip).toBe('Unstaged changes from abcdef1234');
    expect(commitRange('abcdef1234', '1234567890')).toEqual({ first: 'abcdef1', second: '1234567', tooltip: 'Changes from abcdef1234 to 1234567890' });
    expect(commitRange(null, 'x')).toBeUndefined();
  });

  it('an ended session without commits shows its first commit alone; real ranges stay', () => {
    expect(commitRange('abcdef1234', 'abcdef1234', true)).toEqual({ first: 'abcdef1', tooltip: 'No commits during this session' });
    expect(commitRange('abcdef1234', null, true)?.second).toBeUndefined();
    expect(commitRange('abcdef1234', '1234567890', true)?.second).toBe('1234567');
  });

  it.each([
    [{ filePath: null, processingStatus: 'failed' }, 'Metrics Only', false],
    [{ filePath: 'f', processingStatus: 'failed' }, 'AI Processing Failed', true],
    [{ filePath: 'f', processingStatus: 'weird' }, 'Pending AI Processing', true],
    [{ filePath: 'f', processingStatus: 'completed' }, 'AI Processed', false],
  ])('processing square of %j', (s, tooltip, clickable) => {
    expect(processingSquare(s)).toMatchObject({ tooltip, clickable });
  });

  it.each([
    [{ syncFailedReason: 'boom', syncedToServer: true }, 'Sync Failed', true],
    [{ syncedToServer: true }, 'Synced', false],
    [{ syncedToServer: false }, 'Not synced', true],
  ])('upload square of %j', (s, tooltip, clickable) => {
    expect(uploadSquare(s)).toMatchObject({ tooltip, clickable });
  });
});
