// The metrics' Claude Code parse against the transcript parser: the same
// messages (types, times, contents) and the same metrics from every processor.
import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { ClaudeCodeTranscriptParser, isObject, type JsonObject, type NormalizedMessage } from '../../../lib/transcript';
import { ClaudeCodeMetricsParser } from './lightParse';
import { PROVIDER_RULES, ProviderProcessor } from './providers';
import type { MetricResult, MetricsContext } from './types';

/** The parse the metrics ran on before: full messages, the API message id beside repeated usage. */
class FullParser extends ClaudeCodeTranscriptParser {
  parseMessage(line: JsonObject): NormalizedMessage[] {
    const out = super.parseMessage(line);
    const id = isObject(line.message) ? line.message.id : undefined;
    if (typeof id === 'string') for (const m of out) if (m.metadata.usage !== undefined) m.metadata.messageId = id;
    return out;
  }
}
const fullProcessor = () => new ProviderProcessor('claude-code', { ...PROVIDER_RULES['claude-code'], parser: () => new FullParser() });

const FEATURES = path.join(__dirname, '../..');
const fixture = (f: string) => fs.readFileSync(path.join(FEATURES, f), 'utf8');

// Every shape of line the parse tells apart, in a seeded random order and mix.
function corpus(seed: number, lines: number): string {
  let s = seed;
  const rnd = (n: number) => ((s = (s * 1103515245 + 12345) & 0x7fffffff) % n);
  const t0 = Date.UTC(2025, 0, 1);
  const out: string[] = ['{"type":"summary","summary":"x","leafUuid":"0"}'];
  const words = ['error: no such file', 'ok', 'permission denied', 'done\nline two\n', 'warning: deprecated', "you're absolutely right"];
  for (let i = 0; i < lines; i++) {
    const ts = new Date(t0 + i * 1000 + rnd(5000)).toISOString();
    const base: JsonObject = { sessionId: 'sess', timestamp: ts, uuid: `u${i}` };
    if (rnd(3) === 0) base.parentUuid = `u${i - 1}`;
    if (rnd(4) === 0) base.isSidechain = rnd(2) === 0;
    if (rnd(3) === 0) base.requestId = `req_${rnd(4)}`;
    if (rnd(5) === 0) delete base.uuid;
    const usage = rnd(3) ? { input_tokens: rnd(2000), output_tokens: rnd(500), cache_read_input_tokens: rnd(9000) } : undefined;
    const mid = rnd(2) ? `msg_${rnd(6)}` : undefined;
    const tool = `toolu_${rnd(8)}`;
    const name = ['Read', 'Edit', 'Bash', 'Grep', 'Write'][rnd(5)];
    const w = words[rnd(words.length)];
    let line: JsonObject;
    switch (rnd(11)) {
      case 0:
        line = { ...base, type: 'user', message: { role: 'user', content: `please fix ${w} in the function` } };
        break;
      case 1:
        line = { ...base, type: 'user', message: { role: 'user', content: ['[Request interrupted by user]', '/compact', '/help', '<command-name>/clear</command-name>'][rnd(4)] } };
        break;
      case 2:
        line = { ...base, type: 'user', message: { role: 'user', content: [{ type: 'text', text: w }, { type: 'image', source: {} }] } };
        break;
      case 3:
      case 4:
        line = { ...base, type: 'assistant', message: { id: mid, role: 'assistant', content: [{ type: 'text', text: w }], usage } };
        break;
      case 5:
      case 6:
        line = {
          ...base,
          type: 'assistant',
          message: { id: mid, role: 'assistant', usage, content: [{ type: 'text', text: 'let me look' }, { type: 'tool_use', id: tool, name, input: { file_path: `/src/f${rnd(4)}.ts`, command: 'ls' } }, ...(rnd(2) ? [{ type: 'tool_use', id: `${tool}b`, name: 'Read', input: {} }] : [])] },
        };
        break;
      case 7:
      case 8: {
        const result = rnd(2) ? w : [{ type: 'text', text: w }];
        line = { ...base, type: 'user', message: { role: 'user', usage: rnd(4) ? undefined : usage, content: [{ type: 'tool_result', tool_use_id: rnd(5) ? tool : undefined, content: result, is_error: rnd(4) === 0 }] } };
        break;
      }
      case 9:
        line = { ...base, type: 'system', subtype: 'compact_boundary', content: 'Conversation compacted', level: 'info', isMeta: rnd(2) === 0 };
        break;
      default:
        line = { ...base, type: 'assistant', message: { id: mid, role: 'assistant', content: 'plain text answer', usage } };
    }
    out.push(JSON.stringify(line));
    if (rnd(40) === 0) out.push('{not json');
  }
  return out.join('\n') + '\n';
}

const stripTimes = (rs: MetricResult[]) => rs.map((r) => ({ ...r, processingTime: 0, metadata: { ...r.metadata, processingTime: 0 } }));

const CASES: Array<{ name: string; text: () => string }> = [
  { name: 'the transcript fixture', text: () => fixture('transcripts/model/fixtures/claude-code.jsonl') },
  { name: 'the metrics fixture', text: () => fixture('metrics/model/fixtures/claude-code-metrics.jsonl') },
  ...[1, 2, 3, 4, 5, 6].map((seed) => ({ name: `generated corpus ${seed}`, text: () => corpus(seed, 50 + seed * 40) })),
];

describe.each(CASES)('metrics parse on $name', ({ text }) => {
  it('gives the messages of the transcript parser', () => {
    const t = text();
    const full = new FullParser().parseSession(t);
    const light = new ClaudeCodeMetricsParser().parseSession(t);
    const shape = (m: NormalizedMessage) => [m.type, m.timestamp.getTime(), m.content, m.linkedTo];
    expect(light.messages.map(shape)).toEqual(full.messages.map(shape));
    expect({ ...light, messages: [], sessionId: '' }).toEqual({ ...full, messages: [], sessionId: '' });
  });

  it('gives the same results from every processor', () => {
    const t = text();
    const ctx: MetricsContext = {
      sessionId: 's',
      tenantId: 'local',
      userId: 'local',
      provider: 'claude-code',
      gitDiffData: { files: [{ path: 'src/f1.ts', stats: { additions: 4, deletions: 1 } }], isUnstaged: false },
    };
    const full = fullProcessor().process(t, ctx).results;
    const light = new ProviderProcessor('claude-code').process(t, ctx).results;
    expect(light.length).toBeGreaterThanOrEqual(6);
    expect(stripTimes(light)).toEqual(stripTimes(full));
  });
});
