import { afterEach, describe, expect, it, vi } from 'vitest';
import { buildDateFilterClause } from '../api/localSessions';
import { bulkSummary, confirmMessage, takeForMode } from './bulk';
import { contextFileUsage, previewLines, type ContextFileRecord } from './contextUsage';
import { dateWindow, emptyListText, localDateText, parseStoredDateFilter } from './dateFilter';
import { diffLines, splitRows, validHunks } from './diff';
import { commitRangeText, formatCardDuration, formatLongDuration, formatSize, formatTabSize } from './format';
import { metricText, metricTone, qualityPractices, toSessionMetricsRecord } from './metricsRecord';
import { flowDuration, phaseDuration, phaseLook, ratingLabel, toPhaseAnalysis } from './phases';

// Wednesday 2025-03-12 15:30 local time.
const NOW = new Date(2025, 2, 12, 15, 30, 0);
const local = (...a: [number, number, number, number?, number?, number?, number?]) => new Date(...(a as [number, number, number])).getTime();

describe('date windows', () => {
  it.each([
    ['last24hrs', { kind: 'lower', from: NOW.getTime() - 86_400_000 }],
    ['today', { kind: 'lower', from: local(2025, 2, 12) }],
    ['yesterday', { kind: 'window', from: local(2025, 2, 11), to: local(2025, 2, 12), inclusiveEnd: false }],
    ['this-week', { kind: 'lower', from: local(2025, 2, 9) }],
    ['last-week', { kind: 'window', from: local(2025, 2, 2), to: local(2025, 2, 9), inclusiveEnd: false }],
    ['all', null],
    ['someday', null],
  ])('%s', (option, expected) => {
    expect(dateWindow({ option }, NOW)).toEqual(expected);
  });

  it('a range of one day covers that whole local day; a broken range filters nothing', () => {
    const w = dateWindow({ option: 'range', range: { from: '2025-03-10', to: '2025-03-10' } }, NOW);
    expect(w).toEqual({ kind: 'window', from: local(2025, 2, 10), to: new Date(2025, 2, 10, 23, 59, 59, 999).getTime(), inclusiveEnd: true });
    expect(dateWindow({ option: 'range' }, NOW)).toBeNull();
    expect(dateWindow({ option: 'range', range: { from: '2025-02-30', to: '2025-03-01' } }, NOW)).toBeNull();
  });

  it('on a Sunday this week starts today', () => {
    const sunday = new Date(2025, 2, 9, 8, 0);
    expect(dateWindow({ option: 'this-week' }, sunday)).toEqual({ kind: 'lower', from: local(2025, 2, 9) });
  });

  it('conditions place a session by its end, else its start; ranges include their end', () => {
    const lower = buildDateFilterClause({ option: 'today' }, NOW)!;
    expect(lower.sql).toBe('(s.session_end_time >= ? OR (s.session_end_time IS NULL AND s.session_start_time >= ?))');
    expect(lower.params).toEqual([local(2025, 2, 12), local(2025, 2, 12)]);
    const range = buildDateFilterClause({ option: 'range', range: { from: '2025-03-01', to: '2025-03-02' } }, NOW)!;
    expect(range.sql.match(/<=/g)).toHaveLength(2);
    expect(range.params).toHaveLength(4);
    expect(buildDateFilterClause({ option: 'yesterday' }, NOW)!.sql).not.toContain('<=');
    expect(buildDateFilterClause({ option: 'all' }, NOW)).toBeNull();
  });

  it.each([
    [null, { option: 'all' }],
    ['{not json', { option: 'all' }],
    ['42', { option: 'all' }],
    ['{"option":"today"}', { option: 'today' }],
    ['{"option":"range","range":{"from":"2025-01-01","to":"2025-01-02"}}', { option: 'range', range: { from: '2025-01-01', to: '2025-01-02' } }],
  ])('stored filter %s', (text, expected) => {
    expect(parseStoredDateFilter(text)).toEqual(expected);
  });

  it('the default range day is the local calendar date', () => {
    expect(localDateText(new Date(2025, 0, 5, 23, 59))).toBe('2025-01-05');
  });
});

describe('formats', () => {
  it.each([
    [0, '0 B'],
    [1536, '1.5 KB'],
    [2048, '2 KB'],
    [5 * 1024 * 1024, '5 MB'],
  ])('size %d', (n, t) => expect(formatSize(n)).toBe(t));

  it.each([
    [3_725_000, '1h 2m', '1h 2m 5s'],
    [125_000, '2m 5s', '2m 5s'],
    [42_000, '42s', '42s'],
    [0, 'N/A', 'N/A'],
    [null, 'N/A', 'N/A'],
  ])('duration %s', (ms, card, long) => {
    expect(formatCardDuration(ms)).toBe(card);
    expect(formatLongDuration(ms)).toBe(long);
  });

  it('tab sizes keep one decimal', () => {
    expect([formatTabSize(1023), formatTabSize(1536), formatTabSize(3 * 1_048_576)]).toEqual(['1023 B', '1.5 KB', '3.0 MB']);
  });

  it('commit ranges show UNSTAGED when the short hashes agree', () => {
    expect(commitRangeText('abcdef1234', 'abcdef1999')).toEqual({ first: 'abcdef1', tooltip: 'Unstaged changes from abcdef1234' });
    expect(commitRangeText('abcdef1234', '1234567aaa')?.latest).toBe('1234567');
    expect(commitRangeText(null, 'x')).toBeNull();
  });

  it('an ended session without commits shows its first commit alone', () => {
    expect(commitRangeText('abcdef1234', 'abcdef1234', true)).toEqual({ first: 'abcdef1', alone: true, tooltip: 'No commits during this session' });
    expect(commitRangeText('abcdef1234', '1234567aaa', true)?.latest).toBe('1234567');
  });
});

describe('metrics record and cards', () => {
  it('groups appear only with their leading columns; tips split by line or JSON', () => {
    const r = toSessionMetricsRecord({
      created_at: 1_700_000_000_000,
      read_write_ratio: 0,
      input_clarity_score: null,
      usage_improvement_tips: 'one\n\ntwo',
      error_count: 2,
      error_types: 'tool_error,timeout',
      git_total_files_changed: 0,
      total_input_tokens: 10,
      context_improvement_tips: '["a","b"]',
      compact_event_steps: '[3]',
    });
    expect(r.usage).toEqual({ readWriteRatio: '0', inputClarityScore: undefined, improvementTips: ['one', 'two'] });
    expect(r.error).toMatchObject({ errorCount: 2, fatalErrors: 0, errorTypes: ['tool_error', 'timeout'] });
    expect(r.gitDiff?.totalFiles).toBe(0);
    expect(r.context).toMatchObject({ improvementTips: ['a', 'b'], compactEventSteps: [3] });
    expect(r.quality).toBeUndefined();
    expect(r.performance).toBeUndefined();
    expect(() => toSessionMetricsRecord({ total_input_tokens: 1, context_improvement_tips: '[oops' })).toThrow();
  });

  it.each([
    [850, 'duration', '850ms'],
    [12_300, 'duration', '12.3s'],
    [4_500_000, 'duration', '1.3h'],
    [0, 'percentage', '0.0%'],
    [undefined, 'number', 'N/A'],
  ] as const)('value %s as %s', (v, type, text) => expect(metricText(v, type)).toBe(text));

  it('quality habits: each one on or off, with the counts as the extra line', () => {
    const q = toSessionMetricsRecord({ task_success_rate: 90, used_plan_mode: 1, exit_plan_mode_count: 2, todo_write_count: 0, over_top_affirmations: 3, over_top_affirmations_phrases: 'wow,great' }).quality!;
    expect(qualityPractices(q).map((p) => [p.on, p.badge, p.badgeTone, p.extra])).toEqual([
      [true, '✓ Yes', 'badge-success', 'Used ExitPlanMode 2 time(s)'],
      [false, '✗ No', 'badge-ghost', undefined],
      [false, '3', 'badge-warning', 'Phrases: wow, great'],
    ]);
    const none = qualityPractices({ ...q, usedPlanMode: false, exitPlanModeCount: 0, overTopAffirmations: 0, overTopAffirmationsPhrases: [] });
    expect(none.map((p) => [p.on, p.badge, p.extra])).toEqual([
      [false, '✗ No', undefined],
      [false, '✗ No', undefined],
      [true, '0', undefined],
    ]);
  });

  it('colours follow each metric direction', () => {
    expect(metricTone(0, 'number', 'lower')).toBe('success');
    expect(metricTone(3, 'number', 'lower')).toBe('warning');
    expect(metricTone(12, 'number', 'lower')).toBe('error');
    expect(metricTone(95, 'percentage', 'higher')).toBe('success');
    expect(metricTone(59, 'percentage', 'higher')).toBe('error');
    expect(metricTone(5, 'percentage', 'lower')).toBe('success');
    expect(metricTone(150_000, 'number', 'neutral')).toBe('base');
    expect(metricTone(850, 'duration', 'neutral')).toBe('success');
    expect(metricTone(12_300, 'duration', 'neutral')).toBe('error');
  });
});

describe('phases and ratings', () => {
  it('an unknown phase type gets a label from its name and the muted look', () => {
    expect(phaseLook('planning_review')).toMatchObject({ label: 'Planning Review', color: 'muted', picture: 'question' });
    expect(phaseLook('plan_agreement').color).toBe('success');
    expect(phaseLook('constructor').color).toBe('muted');
  });
  it('durations of the flow and of a phase', () => {
    expect(flowDuration(3_725_000)).toBe('1h 2m');
    expect(phaseDuration(125_000)).toBe('2m 5s');
  });
  it('a stored analysis that is no object gives none; bad phase fields fall back', () => {
    expect(toPhaseAnalysis('x')).toBeNull();
    expect(toPhaseAnalysis([1])).toBeNull();
    const a = toPhaseAnalysis({ phases: [{ phaseType: 'execution', durationMs: 'x' }, null], totalPhases: 1 })!;
    expect(a.phases).toEqual([{ phaseType: 'execution', startStep: 0, endStep: 0, stepCount: 0, durationMs: 0, summary: '' }]);
    expect(a.pattern).toBe('');
  });
  it('rating labels', () => {
    expect([ratingLabel('thumbs_up'), ratingLabel('meh'), ratingLabel('great'), ratingLabel(null)]).toEqual(['Thumbs Up', 'Meh / So-So', 'Not Rated', 'Rate']);
  });
});

describe('context file usage', () => {
  const files: ContextFileRecord[] = [
    { fileName: 'CLAUDE.md', filePath: '/p/docs/CLAUDE.md', relativePath: 'docs/CLAUDE.md', content: '', size: 3 },
    { fileName: 'AGENTS.md', filePath: '/p/AGENTS.md', relativePath: 'AGENTS.md', content: '', size: 4 },
  ];
  it('counts tool entries and messages once per entry key', () => {
    const lines = [
      { uuid: 'u1', tool_use_id: 't', input: { path: 'docs/CLAUDE.md' } },
      { uuid: 'u1', tool_use_id: 't', input: { path: 'docs/CLAUDE.md' } },
      { uuid: 'u2', message: { content: [{ type: 'tool_result', content: 'DOCS\\CLAUDE.MD' }] } },
      { uuid: 'u3', message: { content: 'see agents.md please' } },
      'not json',
    ].map((l) => (typeof l === 'string' ? l : JSON.stringify(l)));
    const use = contextFileUsage(lines.join('\n'), files);
    expect(use.get('docs/CLAUDE.md')).toEqual({ toolCalls: 2, messages: 0 });
    expect(use.get('AGENTS.md')).toEqual({ toolCalls: 0, messages: 1 });
  });
  it('a transcript that is one JSON document gives no counts', () => {
    expect(contextFileUsage('{\n "a": "AGENTS.md"\n}', files).size).toBe(0);
    expect(contextFileUsage(undefined, files).size).toBe(0);
  });
  it('the preview takes headings, items and gaps; four hashes stay a paragraph', () => {
    expect(previewLines('# A\n## B\n### C\n#### D\n- e\n```\n\nf')).toEqual([
      { kind: 'h1', text: 'A' },
      { kind: 'h2', text: 'B' },
      { kind: 'h3', text: 'C' },
      { kind: 'p', text: '#### D' },
      { kind: 'li', text: 'e' },
      { kind: 'gap' },
      { kind: 'p', text: 'f' },
    ]);
  });
});

describe('diff hunks', () => {
  afterEach(() => vi.restoreAllMocks());
  const hunk = '--- a/x\n+++ b/x\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c';
  it('drops blank and malformed hunks with a warning and ends each with a newline', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(validHunks({ newPath: 'x', hunks: [hunk, '  ', '@@ -1 +1 @@\n-a'] })).toEqual([`${hunk}\n`]);
    expect(warn).toHaveBeenCalledWith('Invalid hunk format for x:', '@@ -1 +1 @@\n-a');
  });
  it('numbers lines and pairs removals with additions side by side', () => {
    const lines = diffLines([`${hunk}\n`]);
    expect(lines.map((l) => [l.kind, l.oldNo, l.newNo])).toEqual([
      ['hunk', undefined, undefined],
      ['context', 1, 1],
      ['del', 2, undefined],
      ['add', undefined, 2],
      ['context', 3, 3],
    ]);
    const rows = splitRows(lines);
    expect(rows[2].left?.text).toBe('b');
    expect(rows[2].right?.text).toBe('B');
    expect(rows).toHaveLength(4);
  });
});

describe('bulk runs', () => {
  const s = (id: string, processingStatus: string) => ({ sessionId: id, processingStatus });
  it('full mode leaves analysed sessions out; core takes all', () => {
    const all = [s('a', 'completed'), s('b', 'pending'), s('c', 'failed')];
    expect(takeForMode(all, 'full').map((x) => x.sessionId)).toEqual(['b', 'c']);
    expect(takeForMode(all, 'core')).toHaveLength(3);
  });
  it('messages', () => {
    expect(confirmMessage(3, 'full', true)).toBe('Process 3 session(s) with full processing (including AI)? This may take a few minutes.');
    expect(confirmMessage(3, 'full', false)).toBe(
      'Process 3 session(s) with full processing? This may take a few minutes. No AI key is set: only the core metrics are calculated.',
    );
    expect(bulkSummary('core', 2, 1)).toEqual({ type: 'warning', message: 'Bulk core metrics complete!\n✓ 2 successful\n✗ 1 failed', aiSkipped: false });
    expect(bulkSummary('full', 4, 0).message).toBe('Bulk full processing complete! 4 sessions processed successfully.');
    // Without a key a full run makes no summaries: it never says it was one.
    for (const [ok, failed, type, message] of [
      [32, 0, 'info', 'Core metrics calculated for 32 sessions; no AI summaries were made: no AI key is set.'],
      [1, 0, 'info', 'Core metrics calculated for 1 session; no AI summaries were made: no AI key is set.'],
      [3, 2, 'warning', 'Core metrics calculated for 3 sessions; no AI summaries were made: no AI key is set.\n✗ 2 failed'],
    ] as const)
      expect(bulkSummary('full', ok, failed, false)).toEqual({ type, message, aiSkipped: true });
    expect(bulkSummary('core', 5, 0, false).message).toBe('Bulk core metrics complete! 5 sessions processed successfully.');
  });
});

describe('the empty list', () => {
  it.each([
    [{ option: 'all' }, 'all', 'all', 'No sessions found', "Sessions will appear here as they're detected by the file watchers"],
    [{ option: 'today' }, 'all', 'all', 'No sessions match the filters', 'The date filter (Today) hides every session: choose All Time to see the others.'],
    [{ option: 'all' }, 'codex', 'all', 'No sessions match the filters', 'The provider filter hides every session: choose All Providers to see the others.'],
    [{ option: 'last-week' }, 'codex', 'p1', 'No sessions match the filters',
      'The date filter (Last Week), the provider filter and the project filter hide every session: choose All Time, All Providers and All Projects to see the others.'],
    // A range not yet given filters nothing.
    [{ option: 'range' }, 'all', 'all', 'No sessions found', "Sessions will appear here as they're detected by the file watchers"],
  ])('%j %s %s', (dateFilter, provider, project, title, text) => {
    expect(emptyListText({ dateFilter, provider, project })).toEqual({ title, text });
  });
});
