import { describe, expect, it, vi } from 'vitest';
import type { MessageContent, StructuredContent } from '../../../lib/transcript';
import { formatPrompt, parseJsonAnswer } from './prompt';
import {
  IntentExtractionTask,
  LIMITS,
  phaseTranscript,
  QualityAssessmentTask,
  SessionPhaseAnalysisTask,
  SessionSummaryTask,
} from './tasks';
import type { AiMessage, AiMessageType, TaskContext } from './types';

vi.spyOn(console, 'debug').mockImplementation(() => {});

const T0 = Date.UTC(2025, 0, 2, 10, 0, 0);

function structured(text: string, tools: string[] = [], thinking?: string): StructuredContent {
  return {
    text,
    toolUses: tools.map((name, i) => ({ type: 'tool_use', id: `t${i}`, name })),
    toolResults: [],
    structured: thinking ? [{ type: 'thinking', thinking }] : [],
  };
}

function msg(type: AiMessageType, content: MessageContent, i = 0): AiMessage {
  return { id: `m${i}`, timestamp: new Date(T0 + i * 1000), type, content, metadata: {} };
}

function ctx(messages: AiMessage[], extra: Partial<TaskContext> = {}): TaskContext {
  return {
    sessionId: 's1',
    tenantId: 'local',
    userId: 'local',
    provider: 'claude-code',
    session: {
      sessionId: 's1',
      provider: 'claude-code',
      messages: messages.map((m, i) => ({ ...m, id: `m${i}`, timestamp: m.timestamp ?? new Date(T0 + i * 1000) })),
      startTime: new Date(T0),
      endTime: new Date(T0 + 150_000),
      duration: 150_000,
    },
    ...extra,
  };
}

const summary = new SessionSummaryTask();
const quality = new QualityAssessmentTask();
const intent = new IntentExtractionTask();
const phases = new SessionPhaseAnalysisTask();

describe('formatPrompt', () => {
  it('fills keys in order, so a value holding a later placeholder has it filled too', () => {
    const out = formatPrompt('A {{userMessages}} / {{assistantActions}} / {{missing}} / {{n}}', {
      userMessages: 'please run {{assistantActions}} and $& $1',
      assistantActions: 'Bash',
      n: 0,
      empty: undefined,
    });
    expect(out).toBe('A please run Bash and $& $1 / Bash / {{missing}} / 0');
  });
});

describe('JSON answers', () => {
  it.each([
    ['```json\n{"a":1}\n```', { a: 1 }],
    ['  ```json   \n {"a":[1]}\n```  ', { a: [1] }],
    ['```\n{"b":2}\n```', { b: 2 }],
    ['{"c":3}', { c: 3 }],
  ])('%j parses', (text, value) => {
    expect(parseJsonAnswer(text)).toEqual(value);
  });

  it('a text that is not JSON fails with the cleaned text quoted, cut for the console', () => {
    expect(() => parseJsonAnswer('')).toThrow(/^Failed to parse JSON response: .*\nResponse: $/s);
    const long = `nope ${'x'.repeat(5000)}`;
    try {
      parseJsonAnswer(long);
      expect.unreachable();
    } catch (e) {
      const m = (e as Error).message;
      expect(m).toMatch(/^Failed to parse JSON response: /);
      expect(m).toContain(`\nResponse: nope ${'x'.repeat(495)}...`);
      expect(m.length).toBeLessThan(800);
    }
  });
});

describe('summary task', () => {
  it('without user messages says so, and the person is "the user" without a signed-in user', () => {
    const c = ctx([msg('assistant', 'hello')]);
    expect(summary.canExecute(c)).toBe(true);
    const v = summary.prepareInput(c);
    expect(v.userMessages).toBe('No user messages found');
    expect(v.userName).toBe('the user');
    expect(formatPrompt(summary.getConfig().prompt, v)).toContain("\nthe user's Messages:\nNo user messages found\n");
    expect(summary.canExecute(ctx([]))).toBe(false);
    expect(intent.canExecute(c)).toBe(false);
  });

  it('collects tool names from assistant messages before tool_use messages, distinct and capped', () => {
    const c = ctx([
      msg('tool_use', structured('', ['Grep'])),
      msg('user', 'fix the bug'),
      msg('assistant', structured('Looking', ['Read', 'Read', 'Edit'], 'plan it')),
      msg('user', structured('')),
      msg('user', 'also tests'),
      msg('assistant', structured('', ['Bash'])),
    ]);
    const v = summary.prepareInput(c);
    expect(v.toolsUsed).toBe('Read, Edit, Bash, Grep');
    expect(v.assistantActions).toBe('Read, Read, Edit, Bash, Grep');
    expect(v.userMessages).toBe('fix the bug\n- also tests');
    expect(v.assistantResponses).toBe('Looking\n- [Thinking: plan it]');
    expect(v.durationMinutes).toBe(3);
    expect(v.messageCount).toBe(6);
    expect(Object.keys(v)).toEqual([
      'userName',
      'provider',
      'durationMinutes',
      'messageCount',
      'toolsUsed',
      'userMessages',
      'assistantResponses',
      'assistantActions',
    ]);
    const many = ctx(Array.from({ length: 30 }, (_, i) => msg('assistant', structured('', [`T${i % 25}`]))));
    expect(String(summary.prepareInput(many).assistantActions).split(', ')).toHaveLength(20);
  });

  it('names the person by the first word of the name, else @username', () => {
    const m = [msg('user', 'hi')];
    expect(summary.prepareInput(ctx(m, { user: { name: '  Ada  Lovelace', username: 'ada' } })).userName).toBe('Ada');
    expect(summary.prepareInput(ctx(m, { user: { name: '', username: 'ada' } })).userName).toBe('@ada');
  });
});

describe('quality task', () => {
  it('counts interruptions, distinct assistant tools and error mentions', () => {
    const c = ctx([
      msg('user', 'a'),
      msg('user', 'b'),
      msg('user', 'c'),
      msg('assistant', structured('the build FAILED', ['Read', 'Read'])),
      msg('tool_result', { raw: 'Exception in thread' }),
      msg('user', 'd'),
    ]);
    const v = quality.prepareInput(c);
    expect(v).toMatchObject({ interruptionCount: 2, toolCount: 1, errorCount: 2, durationMinutes: 3, messageCount: 6 });
  });

  it.each<[unknown, string | null]>([
    [{ score: 100.5 }, 'Quality score must be a number between 0 and 100'],
    [{ score: '80' }, 'Quality score must be a number between 0 and 100'],
    [{ score: -1 }, 'Quality score must be a number between 0 and 100'],
    [[], 'Quality assessment output must be an object'],
    ['x', 'Quality assessment output must be an object'],
    [{ score: 0 }, null],
  ])('answer %j', (answer, error) => {
    if (error) expect(() => quality.processOutput(answer)).toThrow(error);
    else expect(quality.processOutput(answer)).toEqual({ score: 0, reasoning: '', strengths: [], improvements: [] });
  });

  it('keeps only the four fields and only texts in the lists', () => {
    expect(quality.processOutput({ score: 72, reasoning: 'ok', strengths: ['a', 3, { x: 1 }], improvements: 'b', extra: 1 })).toEqual({
      score: 72,
      reasoning: 'ok',
      strengths: ['a'],
      improvements: [],
    });
  });
});

describe('intent task', () => {
  it('numbers user messages in order, keeping numbers across empty ones', () => {
    const c = ctx([msg('user', 'one'), msg('assistant', 'x'), msg('user', ''), msg('user', structured('three'))]);
    expect(intent.prepareInput(c)).toEqual({ userName: 'the user', userMessages: '[1] one\n\n[3] three' });
  });

  it('bounds the prompt when a session holds huge pastes', () => {
    const big = 'p'.repeat(50_000);
    const c = ctx(Array.from({ length: 40 }, () => msg('user', big)));
    const text = String(intent.prepareInput(c).userMessages);
    expect(text.length).toBeLessThan(LIMITS.intentChars + 200);
    expect(text).toMatch(/\[\d+ more messages left out\]$/);
  });

  it.each<[unknown, unknown]>([
    [{ primaryGoal: 'g', taskType: 'testing' }, { primaryGoal: 'g', secondaryGoals: [], technologies: [], challenges: [], taskType: 'other' }],
    [
      { primaryGoal: 'g', secondaryGoals: ['s'], technologies: ['ts'], challenges: ['c'], taskType: 'bug_fix', more: 1 },
      { primaryGoal: 'g', secondaryGoals: ['s'], technologies: ['ts'], challenges: ['c'], taskType: 'bug_fix' },
    ],
    [{ primaryGoal: '' }, 'Primary goal is required and must be a string'],
    [{ primaryGoal: 5 }, 'Primary goal is required and must be a string'],
    [null, 'Intent extraction output must be an object'],
  ])('answer %j', (answer, expected) => {
    if (typeof expected === 'string') expect(() => intent.processOutput(answer)).toThrow(expected);
    else expect(intent.processOutput(answer)).toEqual(expected);
  });
});

describe('phase task', () => {
  const three = [msg('user', 'a'), msg('assistant', structured('b', ['Edit'])), msg('tool_result', 'c')];

  it('runs from three messages on; two messages run summary and quality, not phases', () => {
    const two = ctx(three.slice(0, 2));
    expect([summary, quality, intent, phases].map((t) => t.canExecute(two))).toEqual([true, true, true, false]);
    expect(phases.canExecute(ctx(three))).toBe(true);
    expect(phases.canExecute(ctx(three, { tenantId: '' }))).toBe(false);
  });

  it('writes one step per message with time, speaker, cut text and tools', () => {
    const long = 'y'.repeat(1500);
    const c = ctx([msg('user', long, 0), msg('assistant', structured('b', ['Edit', 'Bash']), 1), { ...msg('meta', 'm'), timestamp: new Date(NaN) }], {
      user: { name: 'Ada', username: 'ada' },
    });
    const v = phases.prepareInput(c);
    expect(v.transcript).toBe(
      `Step 1 [2025-01-02T10:00:00.000Z] - Ada:\n  ${'y'.repeat(1000)}... [truncated]\n\n` +
        'Step 2 [2025-01-02T10:00:01.000Z] - Assistant:\n  b\n  [Tools used: Edit, Bash]\n\n' +
        'Step 3 [unknown] - Assistant:\n  m',
    );
    expect(v).toMatchObject({ sessionStart: '2025-01-02T10:00:00.000Z', sessionEnd: '2025-01-02T10:02:30.000Z', sessionDurationMs: 150_000 });
  });

  it('caps the transcript, keeping the first and last steps with their real numbers', () => {
    const all = Array.from({ length: 2000 }, (_, i) => msg(i % 2 ? 'assistant' : 'user', `text ${i} ${'z'.repeat(900)}`, i));
    const t = phaseTranscript(all, 'Ada', 50_000);
    expect(t.length).toBeLessThanOrEqual(50_200);
    expect(t.startsWith('Step 1 [')).toBe(true);
    expect(t).toContain('Step 2000 [');
    expect(t).toMatch(/\[\.\.\. steps \d+ to \d+ left out for length \.\.\.\]/);
    const [, from, to] = /steps (\d+) to (\d+)/.exec(t)!;
    expect(t).toContain(`Step ${Number(from) - 1} [`);
    expect(t).not.toContain(`Step ${from} [`);
    expect(t).toContain(`Step ${Number(to) + 1} [`);
  });

  it('fills stepCount and the totals, and refuses broken phases', () => {
    const c = ctx(three);
    const out = phases.processOutput(
      { phases: [{ phaseType: 'execution', startStep: 2, endStep: 4, summary: 's', durationMs: 5, extra: true }], pattern: '' },
      c,
    );
    expect(out).toEqual({
      phases: [{ phaseType: 'execution', startStep: 2, endStep: 4, stepCount: 3, summary: 's', durationMs: 5 }],
      totalPhases: 1,
      totalSteps: 3,
      sessionDurationMs: 150_000,
      pattern: 'unknown',
    });
    const bad = (p: object) => () => phases.processOutput({ phases: [{ phaseType: 'x', startStep: 1, endStep: 1, summary: '', durationMs: 0, ...p }] }, c);
    expect(bad({ startStep: 5, endStep: 3 })).toThrow('Phase startStep must be <= endStep');
    expect(bad({ phaseType: '' })).toThrow('Each phase must have a phaseType string');
    expect(bad({ endStep: '3' })).toThrow('Each phase must have startStep and endStep numbers');
    expect(bad({ summary: null })).toThrow('Each phase must have a summary string');
    expect(bad({ durationMs: undefined })).toThrow('Each phase must have a durationMs number');
    expect(() => phases.processOutput({ phases: {} }, c)).toThrow('Phase analysis output must contain a phases array');
  });
});
