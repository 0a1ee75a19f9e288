import { isObject, type JsonObject, type NormalizedSession } from '../../../lib/transcript';
import { BaseMetricProcessor } from './base';
import type { Metrics } from './types';

export const CONTEXT_WINDOW_SIZE = 200_000;

const tokens = (u: JsonObject, key: string) => {
  const v = u[key];
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
};

interface UsageRecord {
  usage: JsonObject;
  time: number;
  sidechain: boolean;
}

/**
 * Claude Code writes one line per content block and repeats the message's
 * usage on each: a message id (with its request id) counts once, with the
 * usage of its last line. Records without an id count each.
 */
export function uniqueUsageRecords(session: NormalizedSession): UsageRecord[] {
  const byKey = new Map<string, UsageRecord>();
  let order = 0;
  const ordered: Array<{ at: number; rec: UsageRecord }> = [];
  const position = new Map<string, number>();
  for (const m of session.messages) {
    const usage = m.metadata.usage;
    if (!isObject(usage)) continue;
    const rec = { usage, time: m.timestamp.getTime(), sidechain: m.metadata.isSidechain === true };
    const id = m.metadata.messageId;
    if (typeof id !== 'string' || id === '') {
      ordered.push({ at: order++, rec });
      continue;
    }
    const key = `${id}\u0000${typeof m.metadata.requestId === 'string' ? m.metadata.requestId : ''}`;
    byKey.set(key, rec);
    position.set(key, order++);
  }
  for (const [key, rec] of byKey) ordered.push({ at: position.get(key) ?? 0, rec });
  return ordered.sort((a, b) => a.at - b.at).map((o) => o.rec);
}

const oneDecimal = (x: number) => (Math.floor(x * 10 + 0.5) / 10).toFixed(1);

export class ContextProcessor extends BaseMetricProcessor {
  readonly name = 'context';
  readonly metricType = 'context-management' as const;
  readonly description = 'Tracks token usage, cache efficiency, and context management';

  process(session: NormalizedSession): Metrics {
    const records = uniqueUsageRecords(session);
    let input = 0;
    let output = 0;
    let created = 0;
    let read = 0;
    let last: UsageRecord | undefined;
    let inputSum = 0;
    let inputCount = 0;
    for (const r of records) {
      const i = tokens(r.usage, 'input_tokens');
      input += i;
      output += tokens(r.usage, 'output_tokens');
      created += tokens(r.usage, 'cache_creation_input_tokens');
      read += tokens(r.usage, 'cache_read_input_tokens');
      if (!r.sidechain && (last === undefined || r.time > last.time)) last = r;
      if (i > 0) {
        inputSum += i;
        inputCount++;
      }
    }
    const contextLength = last
      ? tokens(last.usage, 'input_tokens') + tokens(last.usage, 'cache_read_input_tokens') + tokens(last.usage, 'cache_creation_input_tokens')
      : 0;
    const compacts: number[] = [];
    session.messages.forEach((m, i) => {
      if (m.type === 'compact') compacts.push(i + 1);
    });
    const u = (contextLength / CONTEXT_WINDOW_SIZE) * 100;
    const c = compacts.length;
    const first = compacts[0];
    const tips: string[] = [];
    if (c > 0)
      tips.push(
        `⚠️ Context compaction occurred ${c} time(s) - this negatively impacts quality`,
        'Break complex tasks into smaller, focused sessions to avoid hitting context limits',
        'Provide more specific prompts with clear scope to reduce context usage',
      );
    if (u > 80)
      tips.push(
        `High context usage (${oneDecimal(u)}%) - session approaching token limits`,
        'Consider /compact command proactively before reaching limits',
      );
    else if (u > 60) tips.push(`Moderate context usage (${oneDecimal(u)}%) - monitor token consumption`);
    if (first !== undefined && first < 10)
      tips.push('Compact occurred very early in session - consider reducing initial context or breaking task');
    if (c === 0 && u < 50) tips.push('✓ Excellent context management - no compaction needed, efficient token usage');
    return {
      total_input_tokens: input,
      total_output_tokens: output,
      total_cache_created: created,
      total_cache_read: read,
      context_length: contextLength,
      context_window_size: CONTEXT_WINDOW_SIZE,
      context_utilization_percent: u,
      compact_event_count: c,
      compact_event_steps: JSON.stringify(compacts),
      avg_tokens_per_message: inputCount === 0 ? null : inputSum / inputCount,
      messages_until_first_compact: first ?? null,
      context_improvement_tips: JSON.stringify(tips),
    };
  }
}
