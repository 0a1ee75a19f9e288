import { describe, expect, it } from 'vitest';
import type { UploadItem } from '../../../lib/types';
import { detailsText, formatLevel, formatLogTime, levelClass } from '../../../lib/logFormat';
import { projectKind, repoAddress, repoText, shortDate, totalDuration } from './summaries';
import { emptyQueueText, formatSize, mergeQueuePages, nextQueuePage, queueRows, shortName, stateBadge, syncState, waitingText } from './uploadItem';

describe('log lines', () => {
  it.each([
    ['warning', 'WARNING', 'text-yellow-300'],
    ['info', 'INFO ', 'text-blue-400'],
    ['ERROR', 'ERROR', 'text-red-400'],
    ['trace', 'TRACE', 'text-gray-300'],
  ])('level %s', (level, text, cls) => {
    expect(formatLevel(level)).toBe(text);
    expect(levelClass(level)).toBe(cls);
  });
  it('times are UTC to the second; an unreadable time is shown as it came', () => {
    expect(formatLogTime('2025-01-05T14:03:09.123+01:00')).toBe('2025-01-05 13:03:09');
    expect(formatLogTime('yesterday')).toBe('yesterday');
  });
  it.each([
    [null, null],
    [false, null],
    [0, null],
    ['', null],
    [{ a: 1, b: [2] }, '{"a":1,"b":[2]}'],
    ['x', '"x"'],
  ])('details %j', (d, text) => {
    expect(detailsText(d as never)).toBe(text);
  });
});

const item = (over: Partial<UploadItem>): UploadItem => ({
  id: 'i',
  provider: 'codex',
  project_name: 'p',
  file_path: '/f',
  file_name: 'f.jsonl',
  queued_at: '',
  retry_count: 0,
  next_retry_at: null,
  last_error: null,
  file_hash: null,
  file_size: 0,
  session_id: null,
  content: null,
  cwd: null,
  ...over,
});

describe('upload queue rows', () => {
  it('names, sizes and badges', () => {
    // A short session id for every provider's file, whatever comes before it.
    const names: [string, string][] = [
      ['0c5c1e0a-8f6b-4a57-9f5e-2a7d7b1c9e11.jsonl', '0c5c1e0a'],
      ['rollout-2025-10-08T09-12-44-0199c2a1-7d3e-7f10-b2a4-5e6f7a8b9c0d.jsonl', '0199c2a1'],
      ['session-2025-10-08T09-12-3e9d0c41-0000-4000-8000-000000000001.json', '3e9d0c41'],
      ['ses_6c1a2b3c4d5e.json', 'ses_6c1a'],
    ];
    for (const [file, short] of names) expect(shortName(file), file).toBe(short);
    expect([1023, 1536, 3_145_728].map(formatSize)).toEqual(['1023 B', '1.5 KB', '3.0 MB']);
    expect(stateBadge(item({ last_error: 'boom', retry_count: 3 })).text).toBe('Failed (3/3)');
    // The tries made, of those its failure allows; a failed session that goes again is still failed.
    const at = '2025-01-01T10:00:15Z';
    expect(stateBadge(item({ last_error: 'down', retry_count: 5, max_attempts: 5, next_retry_at: at }), true).text).toBe('Failed (5/5)');
    expect(stateBadge(item({ last_error: 'down', retry_count: 2, max_attempts: 5, next_retry_at: at }), false)).toEqual({
      text: 'Retrying (2/5)',
      cls: 'badge-warning',
    });
    expect(stateBadge(item({})).text).toBe('Pending');
    const now = Date.parse('2025-01-01T10:00:00Z');
    expect(waitingText(item({ next_retry_at: at }), now)).toBe('Next try in 15 s');
    expect(waitingText(item({ next_retry_at: '2025-01-01T10:02:00Z' }), now)).toBe('Next try in 2 min');
    expect(waitingText(item({ next_retry_at: '2025-01-01T09:59:00Z' }), now)).toBe('Next try: now');
    expect(waitingText(item({}), now)).toBeNull();
  });
  it('failed come first and the footer counts both', () => {
    const f = [item({ id: 'f1' }), item({ id: 'f2' })];
    const p = [item({ id: 'p1' }), item({ id: 'p2' }), item({ id: 'p3' })];
    const r = queueRows({ pending: p, failed: f });
    expect(r.rows.map((x) => x.id)).toEqual(['f1', 'f2', 'p1', 'p2', 'p3']);
    expect(r.footer).toBe('Showing 5 items (2 failed, 3 pending)');
    expect(queueRows(undefined).hasFailed).toBe(false);
  });
  it.each([
    [{ pending_total: 3, failed_total: 2 }, 'Showing 5 items (2 failed, 3 pending)'],
    [{ pending_total: 13000, failed_total: 2 }, 'Showing 5 of 13002 items (2 failed, 3 of 13000 pending)'],
    [{ pending_total: 3, failed_total: 450 }, 'Showing 5 of 453 items (2 of 450 failed, 3 pending)'],
  ])('a page of the lists says how many there are in all: %j', (totals, footer) => {
    const f = [item({ id: 'f1' }), item({ id: 'f2' })];
    const p = [item({ id: 'p1' }), item({ id: 'p2' }), item({ id: 'p3' })];
    expect(queueRows({ pending: p, failed: f, ...totals }).footer).toBe(footer);
  });

  it('an empty list cut short of nothing says "0 failed"', () => {
    const p = Array.from({ length: 200 }, (_, i) => item({ id: `p${i}` }));
    expect(queueRows({ pending: p, failed: [], pending_total: 240, failed_total: 0 }).footer).toBe(
      'Showing 200 of 240 items (0 failed, 200 of 240 pending)',
    );
  });

  // The native side answers at most a page of each list from the offsets
  // asked: "Show more" asks from where the loaded rows end until every
  // counted item is there.
  const pageOf = (pending: number[], failed: number[], totals: [number, number]) => ({
    pending: pending.map((n) => item({ id: `p${n}` })),
    failed: failed.map((n) => item({ id: `f${n}` })),
    pending_total: totals[0],
    failed_total: totals[1],
  });
  const range = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => from + i);
  it.each<[string, ReturnType<typeof pageOf>[], { pendingOffset: number; failedOffset: number } | undefined]>([
    ['240 pending, one page of 200', [pageOf(range(0, 200), [], [240, 0])], { pendingOffset: 200, failedOffset: 0 }],
    ['all loaded', [pageOf(range(0, 200), [], [240, 0]), pageOf(range(200, 240), [], [240, 0])], undefined],
    ['both lists cut', [pageOf(range(0, 200), range(0, 200), [300, 250])], { pendingOffset: 200, failedOffset: 200 }],
    ['one fits, the other cut', [pageOf(range(0, 3), range(0, 200), [3, 250])], { pendingOffset: 3, failedOffset: 200 }],
    ['everything fits', [pageOf(range(0, 3), range(0, 2), [3, 2])], undefined],
    ['the totals ran ahead of the lists', [pageOf(range(0, 200), [], [240, 0]), pageOf([], [], [240, 0])], undefined],
  ])('the next page: %s', (_what, pages, want) => {
    expect(nextQueuePage(pages)).toEqual(want);
  });

  it('pages merge in list order, each item once, with the newest totals', () => {
    // An upload finished between the reads: the second page starts one further on.
    const merged = mergeQueuePages([pageOf(range(0, 200), [0], [240, 1]), pageOf(range(199, 239), [], [239, 1])]);
    expect(merged!.pending.map((i) => i.id)).toEqual(range(0, 239).map((n) => `p${n}`));
    expect(merged!.failed.map((i) => i.id)).toEqual(['f0']);
    expect(queueRows(merged).footer).toBe('Showing 240 items (1 failed, 239 pending)');
    expect(mergeQueuePages([])).toBeUndefined();
  });
});

describe('summaries', () => {
  it.each([
    [[0], { main: '0', unit: 'min' }],
    [[90 * 60_000], { main: '1', unit: 'hour', second: '30', secondUnit: 'min' }],
    [[(3 * 24 + 5) * 3_600_000], { main: '3', unit: 'days', second: '5', secondUnit: 'hrs' }],
    [[59 * 60_000 + 59_000, null], { main: '59', unit: 'minutes' }],
    // One of a unit is singular.
    [[119 * 60_000], { main: '1', unit: 'hour', second: '59', secondUnit: 'min' }],
    [[40 * 3_600_000], { main: '1', unit: 'day', second: '16', secondUnit: 'hrs' }],
    [[25 * 3_600_000], { main: '1', unit: 'day', second: '1', secondUnit: 'hr' }],
    [[60_000], { main: '1', unit: 'minute' }],
  ])('duration of %j', (d, shown) => {
    expect(totalDuration(d)).toEqual(shown);
  });
  it('project kinds and repositories', () => {
    expect(projectKind('java')).toEqual({ label: 'java', cls: 'badge-neutral' });
    expect(projectKind('rust').label).toBe('Rust');
    expect(repoText('https://github.com/acme/tool.git')).toBe('acme/tool');
    expect(repoText('https://gitlab.com/acme/tool.git')).toBe('https://gitlab.com/acme/tool');
    expect(repoAddress('https://github.com/acme/tool.git')).toBe('https://github.com/acme/tool');
    expect(repoAddress('git@github.com:acme/tool.git')).toBe('https://github.com/acme/tool');
    expect(shortDate(new Date(2025, 0, 5, 12).getTime())).toBe('Jan 5, 2025');
  });
});

describe('the sync state when signed in', () => {
  it('is "Connected" only while no upload failed', () => {
    const st = (failed: number) => syncState({ pending: 3, processing: 1, failed, recent_uploads: [] });
    expect(syncState(undefined)).toEqual({ title: 'Connected', detail: null, failing: false });
    expect(st(0)).toEqual({ title: 'Connected', detail: null, failing: false });
    expect(st(1)).toEqual({ title: 'Uploads failing', detail: '1 upload failed: the server refused it or could not be reached.', failing: true });
    expect(st(240).detail).toBe('240 uploads failed: the server refused them or could not be reached.');
  });

  it('says what the server answers while it fails, and never "complete" while a session waits', () => {
    const now = Date.parse('2025-01-01T10:00:00Z');
    const base = { pending: 0, processing: 0, failed: 0, recent_uploads: [], next_retry_at: '2025-01-01T10:00:15Z' };
    const error = 'Hash check failed with status 500 Internal Server Error: down';
    const cases: Array<[Parameters<typeof syncState>[0], string, boolean]> = [
      [{ ...base, pending: 2, retrying: 2, server: 'errors', last_error: error }, 'The server answers with errors; retrying (next try in 15 s)', true],
      [{ ...base, failed: 1, retrying: 1, server: 'unreachable', last_error: 'HTTP GET failed: refused' }, 'Cannot reach the server; retrying (next try in 15 s)', true],
      [{ ...base, next_retry_at: null, server: 'errors' }, 'The server answers with errors', true],
      [{ ...base, pending: 2, server: 'ok' }, 'Connected', false],
      [{ ...base, failed: 1, retrying: 0, server: 'refused' }, 'Uploads failing', true],
    ];
    for (const [status, title, failing] of cases) {
      expect(syncState(status, now).title, title).toBe(title);
      expect(syncState(status, now).failing, title).toBe(failing);
      const waits = (status?.pending ?? 0) + (status?.failed ?? 0) > 0;
      if (waits && (status?.server === 'errors' || status?.server === 'unreachable')) expect(emptyQueueText(status, now)).toBe(title);
      if (waits) expect(emptyQueueText(status, now)).not.toBe('All uploads are complete');
    }
    // Nothing left to send: the queue is complete, the Dashboard still says how the server last answered.
    expect(emptyQueueText({ ...base, server: 'errors' }, now)).toBe('All uploads are complete');
    expect(syncState(cases[0][0], now).detail).toBe('Last error: The server had an error while checking whether the session was already uploaded (500 Internal Server Error). It said: "down".');
  });
});
