import { describe, expect, it } from 'vitest';
import type { AnyMessage, DisplayGroup, DisplayMessage } from './display';
import { extractImageFromPart, TimelineProcessor } from './timelineProcessor';
import { TimelineProcessorRegistry } from './timelineProviders';
import type { ContentBlock, JsonObject, MessageType, StructuredContent } from '../../../lib/transcript/types';

const T = '2026-03-01T10:00:00.000Z';
const registry = new TimelineProcessorRegistry();
const base = new TimelineProcessor('opencode');

function msg(id: string, type: MessageType, content: AnyMessage['content'], extra: Partial<AnyMessage> = {}): AnyMessage {
  return { id, timestamp: T, type, content, metadata: {}, ...extra };
}
const sc = (blocks: ContentBlock[]): StructuredContent => ({
  text: '',
  toolUses: blocks.filter((b) => b.type === 'tool_use'),
  toolResults: blocks.filter((b) => b.type === 'tool_result'),
  structured: blocks,
});
const use = (id: string, callId: string, name = 'Bash') => msg(id, 'tool_use', sc([{ type: 'tool_use', id: callId, name, input: { command: 'ls' } }]));
const result = (id: string, callId: string | undefined, content: unknown = 'ok') =>
  msg(id, 'tool_result', sc([{ type: 'tool_result', tool_use_id: callId, content }]), callId ? { linkedTo: callId } : {});
const shape = (items: Array<DisplayMessage | DisplayGroup>) =>
  items.map((i) => (i.displayType === 'group' ? `${i.messages[0].id}+${i.messages[1].id}` : i.id));

describe('grouping tool uses with their results', () => {
  it.each([
    ['result after assistant text moves up to its use', [use('u', 'a'), msg('t', 'assistant_response', 'hi'), result('r', 'a')], ['u+r', 't'], 1],
    ['two uses, results in reverse order', [use('u1', 'a'), use('u2', 'b'), result('r2', 'b'), result('r1', 'a')], ['u1+r1', 'u2+r2'], 2],
    ['a use without result stays single', [use('u', 'a'), msg('t', 'assistant_response', 'x')], ['u', 't'], 0],
    ['a result before its use is not paired', [result('r', 'a'), use('u', 'a')], ['r', 'u'], 0],
    ['an item repeating a grouped id is not shown', [use('c', 'c'), result('r', 'c'), use('c', 'c')], ['c+r'], 1],
    // Absent ids on both sides must not pair a stranger's result.
    ['no id on either side does not pair', [msg('u', 'tool_use', { name: 'x' }), msg('r', 'tool_result', { content: 'y' })], ['u', 'r'], 0],
    ['empty ids do not pair', [use('u', ''), result('r', '')], ['u', 'r'], 0],
  ])('%s', (_name, messages, expected, pairs) => {
    const t = base.process(messages);
    expect(shape(t.items)).toEqual(expected);
    expect(t.metadata).toEqual({ totalMessages: messages.length, groupedPairs: pairs, provider: 'opencode' });
  });

  it('a message with several results shows each of them and pairs by any of its ids', () => {
    const r = msg('r', 'tool_result', sc([
      { type: 'tool_result', tool_use_id: 'a', content: 'first' },
      { type: 'tool_result', tool_use_id: 'b', content: { ok: true } },
    ]));
    const t = registry.getProcessor('claude-code').process([use('u2', 'b'), r]);
    const group = t.items[0] as DisplayGroup;
    expect(shape(t.items)).toEqual(['u2+r']);
    expect(group.messages[1].contentBlocks.map((b) => [b.content, b.metadata?.toolUseId])).toEqual([
      ['first', 'a'],
      [{ ok: true }, 'b'],
    ]);
  });

  it('a call whose name is nested past the stack still gets its card', () => {
    const deep = JSON.parse('['.repeat(100_000) + ']'.repeat(100_000));
    const t = registry.getProcessor('claude-code').process([msg('u', 'tool_use', sc([{ type: 'tool_use', id: 'a', name: deep, input: {} }])), result('r', 'a')]);
    const g = t.items[0] as DisplayGroup;
    expect(g.messages[0].displayMetadata.title).toBe('[value too deeply nested to show]');
  });

  it('pairs 20,000 calls in order without quadratic search', () => {
    const msgs: AnyMessage[] = [];
    for (let i = 0; i < 10000; i++) msgs.push(use(`u${i}`, `c${i}`));
    for (let i = 0; i < 10000; i++) msgs.push(result(`r${i}`, `c${i}`));
    const t = base.process(msgs);
    expect(t.metadata.groupedPairs).toBe(10000);
    expect(shape(t.items.slice(0, 2))).toEqual(['u0+r0', 'u1+r1']);
  });
});

describe('default blocks and headers', () => {
  it.each([
    ['command with tags and empty args', '<command-name>/review</command-name><command-message>review it</command-message><command-args></command-args>',
      [['text', '**Command:** `/review`', undefined], ['text', 'review it', undefined]]],
    ['command with args', '<command-name>/x</command-name><command-args> --all </command-args>',
      [['text', '**Command:** `/x`', undefined], ['code', '--all', 'text']]],
    ['bare slash command', '/help', [['code', '/help', 'bash']]],
  ])('%s', (_n, text, blocks) => {
    const [item] = base.process([msg('c', 'command', text)]).items as DisplayMessage[];
    expect(item.contentBlocks.map((b) => [b.type, b.content, b.metadata?.language])).toEqual(blocks);
  });

  it('a user image of bare base64 is a png data URL under "User (with image)"', () => {
    const [item] = base.process([msg('i', 'user_input', sc([{ type: 'image', source: { data: 'AAAA' } }]))]).items as DisplayMessage[];
    expect(item.displayMetadata).toMatchObject({ icon: 'IMG', title: 'User (with image)' });
    expect(item.contentBlocks).toEqual([{ type: 'image', content: 'data:image/png;base64,AAAA', metadata: { format: 'png' } }]);
  });

  it.each([
    [{ source: { data: 'data:text/html;base64,PHNjcmlwdD4=' } }, undefined],
    [{ source: { data: 'AAAA', media_type: 'text/html' } }, undefined],
    [{ data: 'javascript:alert(1)' }, undefined],
    [{ source: { data: 'data:image/gif;base64,R0lG' } }, { dataUrl: 'data:image/gif;base64,R0lG', format: 'gif' }],
    [{ data: 'data:image/webp;base64,UklG' }, { dataUrl: 'data:image/webp;base64,UklG', format: 'webp' }],
  ])('image part %j gives %j', (part, expected) => {
    expect(extractImageFromPart({ type: 'image', ...part })).toEqual(expected);
  });
});

describe('provider builders', () => {
  it('Claude: an encrypted reasoning turn shows the placeholder, then the text', () => {
    const c = sc([{ type: 'thinking', signature: 's' }, { type: 'text', text: 'answer' }]);
    const [item] = registry.getProcessor('claude-code').process([msg('a', 'assistant_response', c)]).items as DisplayMessage[];
    expect(item.displayMetadata).toMatchObject({ title: 'Assistant (with reasoning)', badge: { text: 'THINKING' } });
    expect(item.contentBlocks.map((b) => b.content)).toEqual(['_[Encrypted reasoning - not displayed]_', 'answer']);
  });

  it.each([
    ['TodoWrite', 'Todo Tracking'],
    ['ExitPlanMode', 'Exit Plan Mode'],
    ['Grep', 'Grep'],
  ])('Claude: tool %s is titled %s', (tool, title) => {
    const [item] = registry.getProcessor('claude-code').process([use('u', 'a', tool)]).items as DisplayMessage[];
    expect(item.displayMetadata.title).toBe(title);
  });

  const codex = (payload: JsonObject | undefined, type: MessageType = 'meta') =>
    msg(`m${JSON.stringify(payload).length}`, type, { timestamp: T, type: 'event_msg', payload } as JsonObject);

  it.each([
    [{ type: 'token_count', info: { total_token_usage: { input_tokens: 1200, output_tokens: 300 } } }, 'Token Usage', '1200↓ 300↑'],
    [{ type: 'token_count', info: {} }, 'Token Usage', 'TOKENS'],
    [{ type: 'turn_aborted' }, 'Interrupted', 'ABORTED'],
    [{ type: 'session_meta', originator: 'cli' }, 'Session Info', 'cli'],
    [{ id: 'x', cwd: '/' }, 'Meta', undefined],
  ])('Codex: %j has header %s with badge %s', (payload, title, badge) => {
    const [item] = registry.getProcessor('codex').process([codex(payload)]).items as DisplayMessage[];
    expect(item.displayMetadata.title).toBe(title);
    expect(item.displayMetadata.badge?.text).toBe(badge);
  });

  it('Codex: a call with broken arguments shows an empty input and still pairs by call_id', () => {
    const t = registry.getProcessor('codex').process([
      codex({ type: 'function_call', name: 'shell', arguments: '{oops', call_id: 'k' }, 'tool_use'),
      codex({ type: 'function_call_output', call_id: 'k', output: 'done' }, 'tool_result'),
    ]);
    const g = t.items[0] as DisplayGroup;
    expect(g.groupType).toBe('tool_pair');
    expect(g.messages[0].contentBlocks[0].content).toEqual({ name: 'shell', input: {} });
    expect(g.messages[1].contentBlocks[0].content).toBe('done');
  });

  it.each<[string, JsonObject, string, string]>([
    ['the environment record', { type: 'message', role: 'user', content: [{ type: 'input_text', text: '<environment_context>\n<cwd>/w</cwd>\n</environment_context>' }] }, 'Context', 'system'],
    ['its event', { type: 'user_message', message: '<user_instructions>Be brief.</user_instructions>' }, 'Context', 'system'],
    ['both in one piece', { type: 'message', role: 'user', content: [{ type: 'input_text', text: '<user_instructions>Be brief.</user_instructions>\n<environment_context><cwd>/w</cwd></environment_context>' }] }, 'Context', 'system'],
    ['a prompt that mentions the tag', { type: 'message', role: 'user', content: [{ type: 'input_text', text: 'drop the <environment_context> block' }] }, 'User', 'user'],
  ])('Codex: %s gets its card and role', (_what, payload, title, role) => {
    const [item] = registry.getProcessor('codex').process([codex(payload, 'user_input')]).items as DisplayMessage[];
    expect(item.displayMetadata.title).toBe(title);
    expect(item.role).toBe(role);
    if (role === 'system') {
      // Folded as the other system lines are, and left out with them.
      expect(item.originalMessage.type).toBe('meta');
      expect(item.contentBlocks.every((b) => b.type === 'fields')).toBe(true);
    }
  });

  // What a Context card shows: the text Codex wrote, by name, never the record as JSON.
  const env = (body: string) => `<environment_context>${body}</environment_context>`;
  it.each<[string, string, [string, string][][]]>([
    [
      'the environment of a session',
      env('\n  <cwd>/home/dev/my app</cwd>\n  <approval_policy>never</approval_policy>\n  <sandbox_mode>read-only</sandbox_mode>\n  <network_access>enabled</network_access>\n  <shell>zsh</shell>\n'),
      [[['Folder', '/home/dev/my app'], ['Approval policy', 'never'], ['Sandbox', 'read-only'], ['Network access', 'enabled'], ['Shell', 'zsh']]],
    ],
    ['a list of folders inside it', env('<writable_roots><root>/a</root><root>/b c</root></writable_roots>'), [[['Writable folders', '/a, /b c']]]],
    ['an entry this version has no name for', env('<time_zone>Europe/Paris</time_zone>'), [[['Time zone', 'Europe/Paris']]]],
    ['an environment of plain text', env('\nworking in /w\n'), [[['Environment', 'working in /w']]]],
    ['instructions, line breaks kept, markup left as written', '<user_instructions>\n# Rules\n- *Be* brief\n<b>x</b>\n</user_instructions>', [[['Instructions', '# Rules\n- *Be* brief\n<b>x</b>']]]],
    [
      'instructions and environment in one piece',
      `<user_instructions>Be brief.</user_instructions>\n\n${env('<cwd>/w</cwd>')}`,
      [[['Instructions', 'Be brief.']], [['Folder', '/w']]],
    ],
    ['an environment past any real size stays its text', env(`<cwd>/w</cwd>${'<a>'.repeat(20_000)}`), [[['Environment', `<cwd>/w</cwd>${'<a>'.repeat(20_000)}`]]]],
  ])('Codex Context card: %s', (_what, text, fields) => {
    const payload = { type: 'message', role: 'user', content: [{ type: 'input_text', text }] };
    const [item] = registry.getProcessor('codex').process([codex(payload, 'user_input')]).items as DisplayMessage[];
    expect(item.displayMetadata.title).toBe('Context');
    expect(item.contentBlocks).toEqual(fields.map((content) => ({ type: 'fields', content })));
  });

  it('Codex: a session_meta record without type is a Meta card with its payload as JSON', () => {
    const [item] = registry.getProcessor('codex').process([codex({ id: 's', cwd: '/x' })]).items as DisplayMessage[];
    expect(item.contentBlocks).toEqual([{ type: 'json', content: { id: 's', cwd: '/x' }, metadata: { collapsed: true } }]);
  });

  it.each([
    [1, '1 thought'],
    [3, '3 thoughts'],
    [0, undefined],
  ])('Gemini: %i thoughts give badge %s', (n, badge) => {
    const thoughts = Array.from({ length: n }, (_, i) => ({ subject: `s${i}`, description: 'd' }));
    const [item] = registry.getProcessor('gemini-code').process([msg('g', 'assistant_response', 'text', { metadata: { thoughts } })]).items as DisplayMessage[];
    expect(item.displayMetadata.title).toBe('Gemini');
    expect(item.displayMetadata.badge?.text).toBe(badge);
    expect(item.contentBlocks.map((b) => b.type)).toEqual(n ? ['thinking', 'text'] : ['text']);
  });

  it('Generic: a two-word type is title-cased with its capitals as badge', () => {
    const [item] = registry.defaultProcessor.process([msg('x', 'meta', { type: 'status_update', text: 'ok' })]).items as DisplayMessage[];
    expect(item.displayMetadata).toMatchObject({ title: 'Status Update', badge: { text: 'STATUS_UPDATE' } });
    expect(item.contentBlocks).toEqual([{ type: 'text', content: 'ok' }]);
  });

  it.each([
    ['claude-code', 'claude-code'],
    [' Claude ', 'claude-code'],
    ['copilot', 'github-copilot'],
    ['gemini', 'gemini-code'],
    ['', 'generic'],
    ['code', 'generic'],
    ['cursor', 'generic'],
  ])('getProcessor(%j) is the %s builder', (name, builder) => {
    expect(registry.getProcessor(name).name).toBe(builder);
  });
});
