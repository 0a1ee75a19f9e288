import { describe, expect, it, vi } from 'vitest';
import { MAX_LINE_CHARS, type ContentBlock, type JsonObject, type MessageType, type NormalizedMessage, type NormalizedSession } from '../../../lib/transcript';
import { ContextProcessor } from './context';
import { EngagementProcessor } from './engagement';
import { ErrorProcessor, GeminiErrorProcessor, OpenCodeErrorProcessor } from './errors';
import { GitDiffMetricProcessor } from './gitDiff';
import { getMessageText, getPrimaryText, round2 } from './helpers';
import { CopilotPerformanceProcessor, PerformanceProcessor } from './performance';
import { ProcessorRegistry, ProviderProcessor } from './providers';
import { AFFIRMATIONS, ANY_AFFIRMATION, CopilotQualityProcessor, GeminiQualityProcessor, QualityProcessor } from './quality';
import { buildSessionMetricsRow } from './row';
import type { Metrics } from './types';
import { CopilotUsageProcessor, UsageProcessor } from './usage';

const T0 = Date.parse('2026-01-01T00:00:00Z');
let seq = 0;

function msg(type: MessageType, atMs: number, content: NormalizedMessage['content'] = '', metadata: JsonObject = {}): NormalizedMessage {
  return { id: `m${seq++}`, type, timestamp: new Date(T0 + atMs), content, metadata };
}
const blocks = (uses: ContentBlock[] = [], results: ContentBlock[] = [], text = '') => ({ text, toolUses: uses, toolResults: results, structured: [...uses, ...results] });
const use = (id: string, name: string, input: JsonObject = {}) => msg('tool_use', 0, blocks([{ type: 'tool_use', id, name, input }]));
const result = (id: string, content: unknown, extra: JsonObject = {}) =>
  msg('tool_result', 0, blocks([], [{ type: 'tool_result', tool_use_id: id, content, ...extra }]));

function session(messages: NormalizedMessage[], duration = 60_000): NormalizedSession {
  return {
    sessionId: 's',
    provider: 'claude-code',
    messages,
    startTime: new Date(T0),
    endTime: new Date(T0 + duration),
    duration,
    metadata: { messageCount: messages.length, lineCount: messages.length, unreadableLines: 0 },
  };
}
const tipsOf = (m: Metrics) => (m.metadata?.improvement_tips ?? []) as string[];

describe('performance and engagement', () => {
  it('one slow pair in a 40-minute session gives all four tips', () => {
    const m = new PerformanceProcessor().process(session([msg('user_input', 0, 'go'), msg('assistant_response', 12000, 'ok')], 2_400_000));
    expect(m.response_latency_ms).toBe(12000);
    expect(m.task_completion_time_ms).toBe(2_400_000);
    expect(tipsOf(m)).toHaveLength(4);
  });

  it('without a response pair the latency is not applicable', () => {
    // A user message followed by a tool use is no pair.
    const m = new PerformanceProcessor().process(session([msg('user_input', 0, 'go'), use('t', 'Read'), msg('assistant_response', 5000)]));
    expect(m.response_latency_ms).toBeNull();
    expect(m.metadata?.total_responses).toBe(0);
  });

  it('Copilot counts a call seen twice from its first appearance and gives no tool tip without tool times', () => {
    const requested = msg('tool_use', 1000, blocks([{ type: 'tool_use', id: 'c1', name: 'bash' }]));
    const completed = msg('tool_use', 7000, blocks([{ type: 'tool_use', id: 'c1', name: 'bash' }]));
    const res = msg('tool_result', 7000, blocks([], [{ type: 'tool_result', tool_use_id: 'c1', content: 'ok' }]));
    const slow = new CopilotPerformanceProcessor().process(session([msg('user_input', 0), msg('assistant_response', 500), requested, completed, res], 60_000));
    expect(tipsOf(slow)).toContain('Tool execution is slow - this may indicate large files or complex operations');
    const noTools = new CopilotPerformanceProcessor().process(session([msg('user_input', 0), msg('assistant_response', 2000)], 240_000));
    expect(tipsOf(noTools)).toEqual([]);
  });

  it('engagement without an assistant message has no rate and no metadata', () => {
    const m = new EngagementProcessor().process(session([msg('user_input', 0, 'a'), msg('user_input', 1, 'b')]));
    expect(m).toEqual({ interruption_rate: null, session_length_minutes: 0 });
    const row = buildSessionMetricsRow('s', 'claude-code', [{ metricType: 'engagement', metrics: m, processingTime: 0, metadata: {} as never }]);
    expect(row.engagement_improvement_tips).toBeNull();
    expect(row.total_interruptions).toBeNull();
  });

  it('counts interruptions the parser typed as such', () => {
    const m = new EngagementProcessor().process(
      session([msg('user_input', 0, 'a'), msg('assistant_response', 1), msg('interruption', 2, '[Request interrupted by user]'), msg('assistant_response', 3)]),
    );
    expect(m.interruption_rate).toBe(50);
    expect(m.metadata?.total_interruptions).toBe(1);
  });
});

describe('usage', () => {
  const reads = (n: number) => Array.from({ length: n }, (_, i) => use(`r${i}`, 'Read'));
  const writes = (n: number) => Array.from({ length: n }, (_, i) => use(`w${i}`, 'Edit'));
  it.each([
    ['no tool use', [], null, []],
    ['seven reads, no write', reads(7), null, []],
    ['three reads, two writes', [...reads(3), ...writes(2)], 1.5, ['Excellent efficiency! AI found and modified files quickly']],
    ['eleven reads, two writes', [...reads(11), ...writes(2)], 5.5, [
      "High Read/Write ratio suggests AI is 'lost' - provide specific file paths upfront",
      'Include relevant code context in your requests to reduce searching',
    ]],
  ])('%s: ratio %s', (_n, tools, ratio, ratioTips) => {
    const m = new UsageProcessor().process(session([msg('user_input', 0, 'Fix `parse()` in src/app.ts'), ...tools]));
    expect(m.read_write_ratio).toBe(ratio);
    expect(tipsOf(m).filter((t) => !t.startsWith('Great technical'))).toEqual(ratioTips);
  });

  it.each([
    ['Fix `parse()` in src/app.ts', 100],
    ['hello there', 0],
  ])('clarity of %j is %d', (text, score) => {
    const m = new UsageProcessor().process(session([msg('user_input', 0, text)]));
    expect(m.input_clarity_score).toBe(score);
    if (score === 0) expect(tipsOf(m)).toContain('Specify exact file paths and function names for better results');
  });

  it('a Read result ending in a newline counts the empty last piece; Grep counts non-blank lines', () => {
    const m = new UsageProcessor().process(
      session([msg('user_input', 0, 'x'), use('a', 'Read'), result('a', 'one\ntwo\n'), use('b', 'Grep'), result('b', [{ type: 'text', text: 'x\n\ny' }])]),
    );
    expect(m.metadata?.total_lines_read).toBe(3 + 2);
  });

  it('Copilot counts a call requested and completed once; a cat with a redirection is a read and a write', () => {
    const cmd = { command: 'cat a > b' };
    const m = new CopilotUsageProcessor().process(session([msg('user_input', 0, 'x'), use('c1', 'bash', cmd), use('c1', 'bash', cmd), result('c1', 'done')]));
    expect(m.metadata).toMatchObject({ read_operations: 1, write_operations: 1, total_lines_read: 1 });
  });
});

describe('errors', () => {
  const run = (msgs: NormalizedMessage[], p = new ErrorProcessor()) => p.process(session(msgs));

  it('an is_error result keeps its sentence as written', () => {
    const m = run([use('t', 'Read'), result('t', 'The file src/a.ts does not exist.', { is_error: true })]);
    expect(m).toMatchObject({ error_count: 1, error_types: ['file_not_found'], last_error_message: 'The file src/a.ts does not exist.' });
  });

  it('quotes the line of the content text that holds the keyword, not the JSON of the block', () => {
    const m = run([use('t', 'Bash'), result('t', [{ type: 'text', text: 'He said "run it"\nError: Exit Code 2 in "make"\ndone' }])]);
    expect(m.last_error_message).toBe('Error: Exit Code 2 in "make"');
  });

  it.each([
    ['a deprecation notice counts as an error', 'this API is deprecated', { error_count: 1, fatal_errors: 0 }],
    ['permission denied is fatal by its message', 'open: permission denied', { error_count: 1, error_types: ['permission_error'], fatal_errors: 1 }],
    ['a clean result is no error', 'all good', { error_count: 0, error_types: [] }],
  ])('%s', (_n, content, expected) => {
    expect(run([use('t', 'Bash'), result('t', content)])).toMatchObject(expected);
  });

  it('recovery counts consecutive calls of a tool that failed', () => {
    expect(run([use('a', 'Bash'), result('a', 'x', { is_error: true }), use('b', 'Bash'), result('b', 'ok')]).recovery_attempts).toBe(1);
    expect(run([use('a', 'Bash'), result('a', 'x', { is_error: true }), use('b', 'Read'), use('c', 'Read')]).recovery_attempts).toBe(0);
  });

  it('OpenCode trusts an is_error flag of false; Claude Code reads the text', () => {
    const msgs = [use('t', 'Bash'), result('t', '0 tests failed', { is_error: false })];
    expect(run(msgs, new OpenCodeErrorProcessor()).error_count).toBe(0);
    expect(run(msgs).error_count).toBe(1);
  });

  it('Gemini: a short ending without a stop is a warning; a rate limit with status code 429 is one fatal api error', () => {
    const meta = { tokens: { input: 1 }, thoughts: ['t'] };
    const one = new GeminiErrorProcessor().process(session([msg('user_input', 0, 'hi'), msg('assistant_response', 1, 'a'.repeat(60), meta)]));
    expect(one).toMatchObject({ error_count: 0, metadata: { improvement_tips: ['Low health score - session had significant issues that need attention'] } });
    const api = new GeminiErrorProcessor().process(session([msg('user_input', 0, 'The rate limit was exceeded, status code: 429')]));
    expect(api).toMatchObject({ error_count: 1, error_types: ['api_error'], fatal_errors: 1 });
  });
});

describe('quality', () => {
  it('without tool calls the success rate is not applicable and only the planning tips are given', () => {
    const m = new QualityProcessor().process(session([msg('user_input', 0, 'x'), msg('assistant_response', 1, 'y')]));
    expect(m.task_success_rate).toBeNull();
    expect(m.process_quality_score).toBe(0);
    expect(tipsOf(m)).toEqual([
      '🎯 For complex tasks, use plan mode to organize your approach upfront',
      '📋 Consider using TodoWrite to track progress on multi-step tasks',
    ]);
  });

  it.each([
    ['plan, todo, 4 reads, 3 writes and Bash', ['ExitPlanMode', 'TodoWrite', 'Read', 'Read', 'Grep', 'Glob', 'Write', 'Edit', 'Edit', 'Bash'], 100],
    ['5 reads and 2 writes', ['Read', 'Read', 'Read', 'Grep', 'Glob', 'Edit', 'Write'], 25],
  ])('process score: %s', (_n, names, score) => {
    const m = new QualityProcessor().process(session([msg('user_input', 0), ...names.map((n, i) => use(`t${i}`, n))]));
    expect(m.process_quality_score).toBe(score);
  });

  it('finds affirmations at the start and at the very end', () => {
    const m = new QualityProcessor().process(
      session([msg('assistant_response', 0, "You're absolutely right! Fixing it."), msg('assistant_response', 1, 'It works. Perfect!')]),
    );
    expect(m.over_top_affirmations).toBe(2);
    expect(m.metadata?.over_top_affirmations_phrases).toEqual(["you're absolutely right", 'perfect!']);
  });

  it('the one-pass affirmation check agrees with the patterns one by one', () => {
    const texts = [
      "you're right", 'youre right.', "you're  absolutely\tright", "you're completely right", "you're totally right",
      "you're 100% right", "you're spot on", "you're exactly right", "that's absolutely right", 'thats completely correct',
      "that's exactly right", "that's spot on", "that's perfect", 'exactly', 'exactly! ', 'absolutely!', 'perfect',
      'brilliant!\n', 'excellent', 'yes!', 'yes!!! ', 'awesome!', 'fantastic!', 'wonderful!!', "you're right-ish",
      // Near misses: a word that only starts like one, no end of text, no "!" where one is needed.
      "you're rightly so", "your right", 'perfectly fine', 'exactly so', 'yes', 'awesome', 'wonderful',
      "that's perfection", "that's spot onward", 'notexactly', "ayou're right", 'perfect! and more', 'the build file',
      '', ' ', 'exactly!\nmore', "it is 100% right", "we're right",
    ];
    for (const t of texts) expect([t, ANY_AFFIRMATION.test(t)]).toEqual([t, AFFIRMATIONS.some((re) => re.test(t))]);
    expect(texts.filter((t) => ANY_AFFIRMATION.test(t))).toHaveLength(25);
  });

  it('a correction counts only right after an assistant text', () => {
    const after = (prev: NormalizedMessage) => new QualityProcessor().process(session([prev, msg('user_input', 1, 'No, the other file')])).iteration_count;
    expect(after(msg('assistant_response', 0, 'done'))).toBe(1);
    expect(after(result('t', 'x'))).toBe(0);
  });

  it('Copilot without tool calls scores 55; Gemini thanked scores 100 for success', () => {
    expect(new CopilotQualityProcessor().process(session([msg('user_input', 0)])).process_quality_score).toBe(55);
    const g = new GeminiQualityProcessor().process(session([msg('user_input', 0, 'error'), msg('assistant_response', 1, 'x'), msg('user_input', 2, 'Thanks!')]));
    expect(g.task_success_rate).toBe(100);
  });
});

describe('git diff and context', () => {
  const diffSession = (files: Array<[number, number]>, duration: number, tools: number) => {
    const s = session(Array.from({ length: tools }, (_, i) => msg('tool_use', i, '', { hasToolUses: true, toolCount: 1 })), duration);
    s.metadata.gitDiff = { files: files.map(([a, d], i) => ({ path: `f${i}`, stats: { additions: a, deletions: d } })), isUnstaged: true };
    return s;
  };
  const usage: Metrics = { metadata: { total_lines_read: 340, read_operations: 4 } };

  it('relates the changed lines to the lines read, the time and the tools', () => {
    const m = new GitDiffMetricProcessor().processWithExistingMetrics(diffSession([[10, 2], [5, 0]], 1_800_000, 17), { usage });
    expect(m).toMatchObject({
      git_lines_modified: 17,
      git_net_lines_changed: 13,
      git_lines_read_per_line_changed: 20,
      git_reads_per_file_changed: 2,
      git_lines_changed_per_minute: 0.57,
      git_lines_changed_per_tool_use: 1,
      metadata: { calculation_type: 'unstaged' },
    });
    expect(tipsOf(m)[0]).toMatch(/^High read-to-change ratio/);
  });

  it('a diff without changed lines keeps its row but has no per-line ratios', () => {
    const m = new GitDiffMetricProcessor().processWithExistingMetrics(diffSession([[0, 0]], 0, 0), { usage });
    expect(m).toMatchObject({ git_total_files_changed: 1, git_lines_read_per_line_changed: null, git_lines_changed_per_minute: null, git_lines_changed_per_tool_use: null });
    expect(tipsOf(m)).toEqual(['Multiple reads per file - AI struggled to find right code. Include function/class names.']);
  });

  const assistant = (at: number, usage: JsonObject, extra: JsonObject = {}) => msg('assistant_response', at, 'x', { usage, ...extra });

  it('without usage records: zeros, "[]" and the one good tip', () => {
    const m = new ContextProcessor().process(session([msg('user_input', 0)]));
    expect(m).toMatchObject({ total_input_tokens: 0, context_length: 0, context_utilization_percent: 0, compact_event_steps: '[]', avg_tokens_per_message: null });
    expect(m.context_improvement_tips).toBe('["✓ Excellent context management - no compaction needed, efficient token usage"]');
  });

  it('takes the context from the last main-chain message; a later side chain only adds tokens', () => {
    const m = new ContextProcessor().process(
      session([assistant(0, { input_tokens: 150000, cache_read_input_tokens: 20000 }), assistant(5, { input_tokens: 9 }, { isSidechain: true })]),
    );
    expect(m).toMatchObject({ context_length: 170000, context_utilization_percent: 85, total_input_tokens: 150009 });
    expect(JSON.parse(m.context_improvement_tips as string)).toEqual([
      'High context usage (85.0%) - session approaching token limits',
      'Consider /compact command proactively before reaching limits',
    ]);
  });

  it('counts a message id with its request id once, with its last usage', () => {
    const m = new ContextProcessor().process(
      session([
        assistant(0, { input_tokens: 10, output_tokens: 1 }, { messageId: 'm1', requestId: 'r1' }),
        assistant(1, { input_tokens: 10, output_tokens: 7 }, { messageId: 'm1', requestId: 'r1' }),
        assistant(2, { input_tokens: 10, output_tokens: 2 }, { messageId: 'm1', requestId: 'r2' }),
      ]),
    );
    expect(m).toMatchObject({ total_input_tokens: 20, total_output_tokens: 9 });
  });

  it('compactions at 3 and 40 give the three compaction tips and the early one', () => {
    const msgs = Array.from({ length: 40 }, (_, i) => msg(i === 2 || i === 39 ? 'compact' : 'user_input', i));
    const m = new ContextProcessor().process(session(msgs));
    expect(m).toMatchObject({ compact_event_count: 2, compact_event_steps: '[3,40]', messages_until_first_compact: 3 });
    expect(JSON.parse(m.context_improvement_tips as string)).toHaveLength(4);
  });

  it('Claude Code drops an empty diff and stores none', () => {
    const text = '{"type":"user","uuid":"u","timestamp":"2026-01-01T00:00:00Z","sessionId":"s","message":{"role":"user","content":"hi"}}';
    const ctx = { sessionId: 's', tenantId: 'local', userId: 'local', provider: 'claude-code', gitDiffData: { files: [], isUnstaged: false } };
    expect(new ProviderProcessor('claude-code').processMetrics(text, ctx).map((r) => r.metricType)).not.toContain('git-diff');
  });
});

describe('Codex: the context it adds to a turn is not counted as a prompt', () => {
  let sec = 0;
  const at = () => new Date(T0 + 1000 * sec++).toISOString();
  const meta = () => ({ timestamp: at(), type: 'session_meta', payload: { id: 'c1', cwd: '/home/dev/app', originator: 'codex_cli_rs' } });
  const userRecord = (t: string) => ({ timestamp: at(), type: 'response_item', payload: { type: 'message', role: 'user', content: [{ type: 'input_text', text: t }] } });
  const event = (t: string) => ({ timestamp: at(), type: 'event_msg', payload: { type: 'user_message', message: t, images: [] } });
  const reply = () => ({ timestamp: at(), type: 'response_item', payload: { type: 'message', role: 'assistant', content: [{ type: 'output_text', text: 'done' }] } });
  const env = '<environment_context>\n  <cwd>/home/dev/app</cwd>\n  <sandbox_mode>workspace-write</sandbox_mode>\n</environment_context>';
  const instructions = '<user_instructions>\nKeep answers short.\n</user_instructions>';
  const turn = (prompt: string) => [userRecord(prompt), event(prompt), reply()];
  const prompts = (n: number) => Array.from({ length: n }, (_, i) => turn(`prompt ${i}`)).flat();
  const countOf = (objs: unknown[]) => {
    const text = objs.map((o) => JSON.stringify(o)).join('\n');
    const ctx = { sessionId: 's', tenantId: 'local', userId: 'local', provider: 'codex' };
    const { results } = new ProcessorRegistry().getProcessor('codex')!.process(text, ctx);
    return buildSessionMetricsRow('s', 'codex', results, { id: 'r', now: 0 }).total_user_messages;
  };

  it.each<[string, unknown[], number]>([
    ['50 prompts and the environment record', [meta(), userRecord(instructions), userRecord(env), ...prompts(50)], 50],
    ['50 prompts and both blocks in one record', [meta(), userRecord(`${instructions}\n\n${env}`), ...prompts(50)], 50],
    ['50 prompts and both blocks in one record with its event', [meta(), ...turn(`${instructions}\n\n${env}`), ...prompts(50)], 50],
    ['50 prompts and the AGENTS.md record, which counts as one', [meta(), userRecord('# AGENTS.md instructions for /home/dev/app\n\n<INSTRUCTIONS>\nBe brief.\n</INSTRUCTIONS>'), ...prompts(50)], 51],
    ['one prompt and the environment record', [meta(), userRecord(env), ...turn('fix it')], 1],
    ['the environment record alone', [meta(), userRecord(env), reply()], 0],
    ['a prompt that merely mentions the tag', [meta(), ...turn('why is <environment_context> in my history?')], 1],
  ])('%s', (_what, objs, want) => {
    expect(countOf(objs)).toBe(want);
  });
});

describe('framework', () => {
  const ctx = (provider: string) => ({ sessionId: 's1', tenantId: 'local', userId: 'local', provider });
  const reg = new ProcessorRegistry();

  it('knows only the five exact provider ids', () => {
    expect(reg.getProcessor('claude')).toBeUndefined();
    expect([...reg.processors.keys()]).toEqual(['claude-code', 'github-copilot', 'codex', 'opencode', 'gemini-code']);
  });

  it.each([
    ['claude-code', '  \n ', 'Content is empty'],
    ['claude-code', 'not json\n{also not', 'No valid JSON lines found in content'],
    ['claude-code', '{"type":"summary","summary":"x"}', 'No valid Claude Code message lines found'],
    ['claude-code', '{"type":"user","uuid":"u","timestamp":"soon","message":{}}', 'No valid Claude Code message lines found'],
    ['codex', '{"type":"x","timestamp":"2026-01-01T00:00:00Z"}', 'No valid Codex message lines found'],
    ['github-copilot', '{"type":"other","timestamp":"2026-01-01T00:00:00Z"}', 'No valid GitHub Copilot message lines found'],
    ['gemini-code', '{"sessionId":"s","uuid":"u","timestamp":"t","type":"user"}', 'No Gemini-specific fields found in messages'],
    ['gemini-code', '{"sessionId":"s"}\nnope', 'Invalid JSON on line 2'],
    ['opencode', '{}\n' + 'x'.repeat(500), `Invalid JSON on line 2: ${'x'.repeat(200)}…`],
  ])('%s input %j fails with its check', (provider, text, message) => {
    expect(() => reg.getProcessor(provider)!.processMetrics(text, ctx(provider))).toThrow(message);
  });

  it.each(['claude-code', 'codex', 'github-copilot', 'opencode'])('%s: the input check passes over a line past the bound', (provider) => {
    // As the parse does: the line (here cut off, as a crash leaves it) is not
    // parsed, the lines around it are.
    const huge = '{"x":"' + 'y'.repeat(MAX_LINE_CHARS);
    const processor = reg.getProcessor(provider)!;
    const good = {
      'claude-code': '{"type":"user","uuid":"u","timestamp":"2026-01-01T00:00:00Z","message":{"role":"user","content":"x"}}',
      codex: '{"type":"x","payload":{},"timestamp":"2026-01-01T00:00:00Z"}',
      'github-copilot': '{"type":"user","timestamp":"2026-01-01T00:00:00Z"}',
      opencode: '{}',
    }[provider]!;
    for (const text of [`${huge}\n${good}`, `${good}\n${huge}`, `${good}\n${'\0'.repeat(MAX_LINE_CHARS + 1)}`])
      expect(() => processor.validateJsonlContent(text)).not.toThrow();
  });

  it('a transcript without messages gives no results and says so', () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    const text = '{"type":"user","uuid":"u","timestamp":"2026-01-01T00:00:00Z","isMeta":true,"message":{"role":"user","content":"x"}}';
    expect(reg.getProcessor('claude-code')!.processMetrics(text, ctx('claude-code'))).toEqual([]);
    expect(err).toHaveBeenCalledWith('⚠ WARNING: NO processors succeeded for session s1!');
    err.mockRestore();
  });

  it('reads a two-block user message twice by getMessageText and once by getPrimaryText', () => {
    const m = msg('user_input', 0, { ...blocks([], [], 'A\nB'), structured: [{ type: 'text', text: 'A' }, { type: 'text', text: 'B' }] });
    expect(getMessageText(m)).toBe('A\nB\nA\nB');
    expect(getPrimaryText(m)).toBe('A\nB');
  });

  it.each([[1.005, 1.01], [0.566, 0.57], [2, 2], [-1.5, -1.5]])('round2(%d) = %d', (x, y) => expect(round2(x)).toBe(y));
});
