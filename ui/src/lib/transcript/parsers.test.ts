import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ParserRegistry } from './parserRegistry';
import { ClaudeCodeTranscriptParser } from './parsers/claudeCode';
import { CodexTranscriptParser } from './parsers/codex';
import { CopilotTranscriptParser } from './parsers/copilot';
import { GeminiTranscriptParser } from './parsers/gemini';
import { OpenCodeTranscriptParser } from './parsers/openCode';
import { MAX_LINE_CHARS, parseTimestampValue, splitLines } from './parsers/base';
import { PROVIDER_IDS, type JsonObject, type StructuredContent } from './types';

const registry = new ParserRegistry();
const claude = new ClaudeCodeTranscriptParser();
const lines = (...objs: unknown[]) => objs.map((o) => (typeof o === 'string' ? o : JSON.stringify(o))).join('\n');
const T = '2026-03-01T10:00:00.000Z';
const PARSE_TIME = new Date('2026-04-01T12:00:00.000Z');

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(PARSE_TIME);
});
afterEach(() => vi.useRealTimers());

describe('validateContent', () => {
  it.each([
    ['   \n  ', 'Content is empty'],
    ['\n\n', 'Content is empty'],
    ['\n{"a":1}\n\n{broken\n{"b":2}', 'Invalid JSON on line 2'],
    ['{"a":1}\n{"b":2}\nnope', 'Invalid JSON on line 3'],
  ])('%j fails with %s', (text, message) => {
    for (const provider of PROVIDER_IDS) expect(() => registry.getParser(provider)!.parseSession(text)).toThrow(message);
  });

  it('a broken fourth line is skipped, counted and still a line', () => {
    const s = claude.parseSession(lines({ a: 1 }, { b: 2 }, { c: 3 }, '{broken', 'null'));
    expect(s.messages).toEqual([]);
    expect(s.metadata).toEqual({ messageCount: 0, lineCount: 5, unreadableLines: 2 });
  });
});

describe('lines past the bound', () => {
  // Small bound: where the long line stands, what a NUL run is.
  const LONG = 'L'.repeat(20);
  const NUL = '\0'.repeat(40);
  it.each([
    ['at the start', `${LONG}\na\nb`, ['a', 'b'], 1],
    ['in the middle', `a\n${LONG}\nb\n`, ['a', 'b'], 1],
    ['at the end, without a line feed', `a\nb\n${LONG}`, ['a', 'b'], 1],
    ['at the end, with one', `a\nb\n${LONG}\n`, ['a', 'b'], 1],
    ['a NUL run at the end', `a\nb\n${NUL}`, ['a', 'b'], 1],
    ['a NUL run between lines', `a\n${NUL}\nb`, ['a', 'b'], 1],
    ['several in a row', `${LONG}\n${LONG}\n\n${LONG}`, [], 3],
    ['exactly at the bound', `${'j'.repeat(16)}\n${'k'.repeat(17)}`, ['j'.repeat(16)], 1],
    ['a short NUL run is a line', 'a\n\0\0\nb', ['a', '\0\0', 'b'], 0],
    ['blank lines are no lines', ' \n\r\n\t', [], 0],
  ])('%s', (_what, text, want, tooLong) => {
    expect(splitLines(text, 16)).toEqual({ lines: want, tooLong });
  });

  // The real bound, in every parser: the line is counted as unreadable and
  // the lines around it are read.
  const huge = '{"x":"' + 'y'.repeat(MAX_LINE_CHARS) + '"}';
  const hugeNul = '\0'.repeat(MAX_LINE_CHARS + 1);
  const a = JSON.stringify({ type: 'user', sessionId: 's', timestamp: T, uuid: 'a', message: { content: 'hi' } });
  const b = JSON.stringify({ type: 'user', sessionId: 's', timestamp: T, uuid: 'b', message: { content: 'ho' } });
  it.each([
    ['first', [huge, a, b].join('\n'), 3],
    ['middle', [a, huge, b].join('\n'), 3],
    ['last', [a, b, huge].join('\n'), 3],
    ['NUL run at the end', [a, b, hugeNul].join('\n'), 3],
    ['NUL run between lines', [a, hugeNul, b].join('\n'), 3],
    ['alone', huge, 1],
  ])('%s: skipped and counted, never thrown', (_where, text, lineCount) => {
    for (const provider of PROVIDER_IDS) {
      const s = registry.getParser(provider)!.parseSession(text);
      expect(s.metadata.lineCount).toBe(lineCount);
      expect(s.metadata.unreadableLines).toBeGreaterThanOrEqual(1);
    }
    const s = claude.parseSession(text);
    expect(s.messages.map((m) => m.id)).toEqual(lineCount === 1 ? [] : ['a', 'b']);
    expect(s.metadata.unreadableLines).toBe(1);
  });
});

describe('parseSession', () => {
  it('takes the session id from a line without timestamp and times from lines without messages', () => {
    const s = claude.parseSession(
      lines(
        { type: 'summary', sessionId: 'sid-1' },
        { type: 'user', isMeta: true, timestamp: '2026-03-01T09:00:00Z', message: { content: 'x' } },
        { type: 'user', uuid: 'a', timestamp: '2026-03-01T09:00:02.5+01:00', message: { content: 'hi' } },
        '{"type":"user","uuid":"b","timestamp":"2026-03-01T09:30:00.000Z","message":{"content":"later"}}\r',
      ),
    );
    expect(s.sessionId).toBe('sid-1');
    expect(s.startTime.toISOString()).toBe('2026-03-01T08:00:02.500Z');
    expect(s.endTime.toISOString()).toBe('2026-03-01T09:30:00.000Z');
    expect(s.duration).toBe(5397500);
    expect(s.messages.map((m) => m.id)).toEqual(['a', 'b']);
  });

  it('without session id or timestamps uses the parse time, fresh on each parse', () => {
    const text = lines({ type: 'user', timestamp: 0 }, { type: 'user', timestamp: '' }, { type: 'x' });
    const a = claude.parseSession(text);
    vi.setSystemTime(PARSE_TIME.getTime() + 5);
    const b = claude.parseSession(text);
    expect(a.sessionId).toBe(`session_${PARSE_TIME.getTime()}`);
    expect(b.sessionId).not.toBe(a.sessionId);
    expect(a.startTime).toEqual(PARSE_TIME);
    expect(a.duration).toBe(0);
    expect(a.metadata.unreadableLines).toBe(0);
  });

  it.each([
    [0, undefined],
    ['', undefined],
    [false, undefined],
    [true, undefined],
    ['yesterday', undefined],
    ['2026-13-01T00:00:00Z', undefined],
    [1700000000000, '2023-11-14T22:13:20.000Z'],
    ['2026-03-01T10:00:00Z', '2026-03-01T10:00:00.000Z'],
    ['2026-03-01T10:00:00', '2026-03-01T10:00:00.000Z'],
    ['2026-03-01T10:00:00.123456-02:00', '2026-03-01T12:00:00.123Z'],
    ['2026-03-01T10:00:00.123Z', '2026-03-01T10:00:00.123Z'],
    [' 2026-03-01T10:00:00.123Z', '2026-03-01T10:00:00.123Z'],
    ['2026-13-01T00:00:00.000Z', undefined],
    ['2026-02-30T10:00:00.000Z', '2026-03-02T10:00:00.000Z'],
  ])('parseTimestamp(%j) is %s', (value, iso) => {
    expect(parseTimestampValue(value)?.toISOString()).toBe(iso);
  });
});

describe('Claude Code message types', () => {
  const userLine = (content: unknown) => ({ type: 'user', uuid: 'u', timestamp: T, message: { role: 'user', content } });
  const parts = (...texts: Array<string | undefined>) => ({ parts: texts.map((text) => ({ type: 'text', text })) });
  it.each([
    ['/compact', 'compact'],
    ['/compact and then go on with every remaining thing we have', 'command'],
    [' /compact and then go on with every remaining thing we have', 'user_input'],
    ['<command-name>/compact</command-name><command-args>' + 'x'.repeat(80) + '</command-args>', 'compact'],
    ['<command-name>/review</command-name>', 'command'],
    ['/home/dev/file.ts is broken', 'command'],
    ['[Request interrupted by user]', 'interruption'],
    ['Request interrupted by user for tool use', 'interruption'],
    [[{ type: 'text', text: '[Request interrupted by user]' }], 'user_input'],
    [[{ type: 'tool_result', tool_use_id: 'x', content: 'ok' }], 'tool_result'],
    [parts('[Request interrupted by user]', '  '), 'interruption'],
    [parts('[Request interrupted by user]', 'more words'), 'user_input'],
    [JSON.stringify(parts('/help', undefined)), 'command'],
    [parts('/help', 'why'), 'user_input'],
    ['plain words', 'user_input'],
  ])('user content %j is %s', (content, type) => {
    expect(claude.getMessageType(userLine(content))).toBe(type);
  });

  it.each([
    [{ type: 'assistant' }, 'assistant_response'],
    [{ type: 'system', content: '/compact' }, 'meta'],
    [{ type: 'progress' }, 'meta'],
  ])('line %j is %s', (line, type) => {
    expect(claude.getMessageType(line)).toBe(type);
  });
});

describe('Claude Code messages', () => {
  const assistant = (content: unknown[]) => ({
    type: 'assistant',
    uuid: 'a1',
    parentUuid: 'p0',
    sessionId: 's',
    timestamp: T,
    message: { role: 'assistant', content, usage: { input_tokens: 1 } },
  });

  it('splits a tool-calling turn into its text and one message per call, dropping the reasoning', () => {
    const msgs = claude.parseMessage(
      assistant([
        { type: 'thinking', thinking: 'hmm' },
        { type: 'text', text: 'one' },
        { type: 'tool_use', id: 't1', name: 'Bash', input: { command: 'ls' } },
        { type: 'text', text: 'two' },
        { type: 'tool_use', id: 't2', name: 'Read', input: {} },
      ]),
    );
    expect(msgs.map((m) => [m.id, m.type, m.parentId])).toEqual([
      ['a1', 'assistant_response', 'p0'],
      ['a1-tool-t1', 'tool_use', 'a1'],
      ['a1-tool-t2', 'tool_use', 'a1'],
    ]);
    expect(msgs[0].content).toBe('one\ntwo');
    expect(msgs[0].metadata).toEqual({ role: 'assistant', sessionId: 's', usage: { input_tokens: 1 } });
    expect(msgs[2].metadata).toEqual({ role: 'tool', sessionId: 's', toolUseId: 't2', hasToolUses: true, toolCount: 1 });
  });

  it('a turn of only tool calls starts with an empty assistant text', () => {
    const msgs = claude.parseMessage(assistant([{ type: 'tool_use', id: 't1', name: 'Bash', input: {} }]));
    expect(msgs[0]).toMatchObject({ type: 'assistant_response', content: '' });
  });

  it('a turn without tool calls keeps its thinking blocks', () => {
    const [m] = claude.parseMessage(assistant([{ type: 'thinking', thinking: 'hmm' }, { type: 'text', text: 'hi' }]));
    expect((m.content as StructuredContent).structured.map((b) => b.type)).toEqual(['thinking', 'text']);
    expect((m.content as StructuredContent).text).toBe('hi');
  });

  it('a user line with two results is one tool_result message with both', () => {
    const [m, ...rest] = claude.parseMessage({
      type: 'user',
      uuid: 'r',
      timestamp: T,
      message: {
        content: [
          { type: 'tool_result', tool_use_id: 'a', content: '1' },
          { type: 'tool_result', tool_use_id: 'b', content: '2' },
        ],
      },
    });
    expect(rest).toEqual([]);
    expect(m).toMatchObject({ id: 'r', type: 'tool_result', metadata: { resultCount: 2, hasToolResults: true } });
    expect(m.linkedTo).toBeUndefined();
  });

  it('results in the line content (no message content) split per result, linked', () => {
    const msgs = claude.parseMessage({
      type: 'user',
      uuid: 'r',
      timestamp: T,
      content: [{ type: 'tool_result', tool_use_id: 'a', content: '1' }, { type: 'text', text: 'x' }],
    });
    expect(msgs.map((m) => [m.id, m.type, m.linkedTo])).toEqual([['r-result-a', 'tool_result', 'a']]);
  });

  it('a content list holding null makes the line unreadable, not the transcript', () => {
    const text = lines(
      { type: 'user', uuid: 'a', timestamp: T, message: { content: 'ok' } },
      { type: 'assistant', uuid: 'b', timestamp: T, message: { content: [null] } },
      { type: 'user', uuid: 'c', timestamp: T, message: { content: 'still here' } },
    );
    const s = claude.parseSession(text);
    expect(s.messages.map((m) => m.id)).toEqual(['a', 'c']);
    expect(s.metadata.unreadableLines).toBe(1);
  });

  it('a system line is meta with its text, subtype and level', () => {
    const [m] = claude.parseMessage({ type: 'system', uuid: 's', timestamp: T, content: 'note', subtype: 'x', level: 'info' });
    expect(m).toMatchObject({ type: 'meta', content: 'note', metadata: { role: 'meta', subtype: 'x', level: 'info' } });
  });
});

describe('Codex', () => {
  const codex = new CodexTranscriptParser();
  const line = (payload: JsonObject | undefined, extra: JsonObject = {}) => ({ timestamp: T, type: 'response_item', payload, ...extra });
  it.each([
    [line({ type: 'message', role: 'assistant' }), 'assistant_response'],
    [line({ type: 'message', role: 'user' }), 'user_input'],
    [line({ type: 'message', role: 'system' }), 'meta'],
    [line(undefined, { type: 'message' }), 'meta'],
    [line(undefined, { type: 'agent_message' }), 'assistant_response'],
    [line({ type: 'function_call' }), 'tool_use'],
    [line({ type: 'function_call_output' }), 'tool_result'],
    [line({ type: 'turn_aborted' }), 'interruption'],
    [line({ type: 'user_message' }), 'user_input'],
    [line({ type: 'reasoning' }), 'meta'],
  ])('%j is %s', (l, type) => {
    expect(codex.getMessageType(l)).toBe(type);
  });

  it('drops agent messages in the payload and keeps the line whole otherwise', () => {
    expect(codex.parseMessage(line({ type: 'agent_message' }, { type: 'event_msg' }))).toEqual([]);
    const l = line({ type: 'function_call', call_id: 'c' }, { id: 7 });
    const [m] = codex.parseMessage(l);
    expect(m.content).toBe(l);
    expect(m.id).toBe(`msg_${Date.parse(T)}_0`);
    expect(codex.parseMessage(line({ type: 'x' }))[0].id).toBe(m.id);
  });

  describe('a prompt written twice, as a user record and as an event, is one message', () => {
    // The shapes Codex writes: the record, its event copy, the context it adds to a turn.
    let n = 0;
    const at = () => `2026-03-01T10:00:${String(n++ % 60).padStart(2, '0')}.000Z`;
    const record = (...content: unknown[]) => ({
      timestamp: at(),
      type: 'response_item',
      payload: { type: 'message', role: 'user', content },
    });
    const text = (t: string) => ({ type: 'input_text', text: t });
    const event = (message: string) => ({ timestamp: at(), type: 'event_msg', payload: { type: 'user_message', message, images: [] } });
    const env = text('<environment_context>\n  <cwd>/home/dev/app</cwd>\n</environment_context>');
    const call = { timestamp: T, type: 'response_item', payload: { type: 'function_call', name: 'shell', arguments: '{}', call_id: 'c1' } };
    const agent = { timestamp: T, type: 'event_msg', payload: { type: 'agent_message', message: 'done' } };
    // What is left of each line: R = the record, E = the event, C = any other.
    const kinds = (objs: unknown[]) =>
      codex.parseSession(lines(...objs)).messages.map((m) => {
        const pt = ((m.content as JsonObject).payload as JsonObject).type;
        return pt === 'message' ? 'R' : pt === 'user_message' ? 'E' : 'C';
      });

    it.each<[string, unknown[], string]>([
      ['record, then event', [record(text('fix it')), event('fix it')], 'R'],
      ['event, then record', [event('fix it'), record(text('fix it'))], 'R'],
      ['event alone (older files)', [event('fix it')], 'E'],
      ['record alone', [record(text('fix it'))], 'R'],
      ['the texts differ', [record(text('fix it')), event('fix that')], 'RE'],
      ['white space around the text', [record(text('fix it\n')), event('  fix it')], 'R'],
      ['the added context in the record is not the prompt', [record(env, text('fix it')), event('fix it')], 'R'],
      ['a context-only record is no copy, even of an empty event', [record(env), event('')], 'RE'],
      ['a context record before the prompt', [record(env), record(text('fix it')), event('fix it')], 'RR'],
      ['an image without text', [record({ type: 'input_image', image_url: 'data:image/png;base64,AA' }), event('')], 'R'],
      ['not next to each other', [record(text('fix it')), call, event('fix it')], 'RCE'],
      ['a dropped agent line between them keeps them neighbours', [record(text('fix it')), agent, event('fix it')], 'R'],
      ['the same prompt in two turns', [record(text('again')), event('again'), record(text('again')), event('again')], 'RR'],
      ['one record pairs with one event', [event('again'), record(text('again')), event('again')], 'RE'],
      ['an assistant record is no copy', [{ ...record(text('fix it')), payload: { type: 'message', role: 'assistant', content: [text('fix it')] } }, event('fix it')], 'RE'],
    ])('%s', (_what, objs, want) => {
      expect(kinds(objs).join('')).toBe(want);
    });

    it('the count of the session follows', () => {
      const s = codex.parseSession(lines(record(env), record(text('fix it')), event('fix it')));
      expect(s.messages.filter((m) => m.type === 'user_input')).toHaveLength(1);
      expect(s.metadata.messageCount).toBe(2);
    });
  });

  describe('the context Codex adds to a turn is no prompt', () => {
    const user = (content: unknown) => line({ type: 'message', role: 'user', content });
    const text = (t: string) => ({ type: 'input_text', text: t });
    const env = '<environment_context>\n  <cwd>/home/dev/app</cwd>\n</environment_context>';
    const instructions = '<user_instructions>\nBe brief.\n</user_instructions>';
    it.each<[string, JsonObject, string]>([
      ['the environment record', user([text(env)]), 'meta'],
      ['standing instructions', user([text(instructions)]), 'meta'],
      ['both, white space around', user([text(`\n${instructions}\n`), text(`  ${env}`)]), 'meta'],
      ['the record as one string', user(env), 'meta'],
      ['both in one piece, as newer versions write them', user([text(`${instructions}\n\n${env}`)]), 'meta'],
      ['both in one string', user(`${instructions}\n${env}`), 'meta'],
      ['the event of both in one piece', line({ type: 'user_message', message: `${instructions}\n\n${env}` }, { type: 'event_msg' }), 'meta'],
      ['two blocks of one kind', user([text(`${env}${env}`)]), 'meta'],
      ['a prompt between two blocks', user([text(`${instructions}\nfix it\n${env}`)]), 'user_input'],
      ['a prompt after the blocks in their piece', user([text(`${instructions}\n${env}\nfix it`)]), 'user_input'],
      ['a block closed by the other tag', user([text('<user_instructions>\nBe brief.\n</environment_context>')]), 'user_input'],
      // Not read as context: the standing instructions as newer versions name them stay a prompt.
      ['the AGENTS.md record', user([text('# AGENTS.md instructions for /home/dev/app\n\n<INSTRUCTIONS>\nBe brief.\n</INSTRUCTIONS>')]), 'user_input'],
      ['the event of it', line({ type: 'user_message', message: env }, { type: 'event_msg' }), 'meta'],
      ['context and a prompt', user([text(env), text('fix it')]), 'user_input'],
      ['context and an image', user([text(env), { type: 'input_image', image_url: 'data:image/png;base64,AA' }]), 'user_input'],
      ['a prompt that mentions the tag', user([text('what is <environment_context> for?')]), 'user_input'],
      ['a prompt that starts with the tag', user([text('<environment_context> is what I mean')]), 'user_input'],
      ['an unclosed block', user([text('<user_instructions>\nBe brief.')]), 'user_input'],
      ['an event that mentions the tag', line({ type: 'user_message', message: `explain ${env}` }, { type: 'event_msg' }), 'user_input'],
      ['an empty record', user([]), 'user_input'],
    ])('%s', (_what, l, type) => {
      expect(codex.getMessageType(l)).toBe(type);
      expect(codex.parseMessage(l)[0].type).toBe(type);
    });
  });

  it('takes the session id from session_meta, then sessionID, then sessionId', () => {
    expect(codex.extractSessionId({ type: 'session_meta', payload: { id: 'm' }, sessionID: 'x' })).toBe('m');
    expect(codex.extractSessionId({ type: 'x', payload: { id: 'm' }, sessionID: 'x', sessionId: 'y' })).toBe('x');
    expect(codex.extractSessionId({ sessionId: 'y' })).toBe('y');
  });
});

describe('Copilot', () => {
  const copilot = new CopilotTranscriptParser();
  it('a call without callId or name gets a time id and "unknown"', () => {
    const [m] = copilot.parseMessage({ timestamp: T, type: 'tool_call_requested', arguments: '' });
    expect(m.id).toBe(`tool-${Date.parse(T)}`);
    expect((m.content as StructuredContent).toolUses[0]).toEqual({ type: 'tool_use', id: m.id, name: 'unknown', input: {} });
  });

  it.each([
    [{ type: 'ok', log: 'out' }, 'out', 'ok'],
    [{ type: 'ok' }, { type: 'ok' }, 'ok'],
    ['text', 'text', undefined],
  ])('result %j gives content %j and resultType %s', (result, content, resultType) => {
    const [, r] = copilot.parseMessage({ timestamp: T, type: 'tool_call_completed', callId: 'c', name: 'n', result });
    expect(r.linkedTo).toBe('c');
    expect(r.id).toBe('result-c');
    expect((r.content as StructuredContent).toolResults[0].content).toEqual(content);
    expect(r.metadata.resultType).toBe(resultType);
  });

  it('the session id is the parse time, fresh on each parse', () => {
    const text = lines({ timestamp: T, type: 'user', text: 'x' });
    const a = copilot.parseSession(text).sessionId;
    vi.setSystemTime(PARSE_TIME.getTime() + 1);
    expect(a).toBe(`copilot-${PARSE_TIME.getTime()}`);
    expect(copilot.parseSession(text).sessionId).not.toBe(a);
  });
});

describe('Gemini and OpenCode', () => {
  const gemini = new GeminiTranscriptParser();
  const opencode = new OpenCodeTranscriptParser();
  it('Gemini lines without uuid in one millisecond share the generated id', () => {
    const l = { type: 'user', timestamp: T, message: { content: 'a' } };
    expect(gemini.parseMessage(l)[0].id).toBe(`msg_${Date.parse(T)}_0`);
    expect(gemini.parseMessage({ ...l, type: 'gemini' })[0].id).toBe(`msg_${Date.parse(T)}_0`);
  });

  it('OpenCode assistant text and calls: same-millisecond text ids repeat, tool ids differ', () => {
    const msgs = opencode.parseMessage({
      sessionId: 's',
      timestamp: T,
      type: 'assistant',
      message: { role: 'assistant', content: [{ type: 'tool_use', id: 'x', name: 'n', input: {} }, { type: 'file' }] },
    });
    expect(msgs.map((m) => m.id)).toEqual([`s-${Date.parse(T)}-tool-x`]);
  });
});

describe('ParserRegistry', () => {
  it.each([
    ['CLAUDE-CODE ', 'claude-code'],
    ['claude', 'claude-code'],
    ['gemini', 'gemini-code'],
    ['copilot', 'github-copilot'],
    ['codex', 'codex'],
    ['opencode', 'opencode'],
    ['', undefined],
    ['code', undefined],
    ['open', undefined],
    ['github', undefined],
    ['my-codex-fork', undefined],
    ['cursor', undefined],
  ])('%j finds %s', (name, provider) => {
    expect(registry.getParser(name)?.providerName).toBe(provider);
  });
});
