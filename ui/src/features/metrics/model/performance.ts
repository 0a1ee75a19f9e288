import { isStructuredContent, type NormalizedMessage, type NormalizedSession } from '../../../lib/transcript';
import { BaseMetricProcessor } from './base';
import { above, below, mapNull, mean, round } from './helpers';
import type { Metrics } from './types';

const LONG_SESSION_MS = 1_800_000;

/** Response times of a user message directly followed by an assistant message. */
export function adjacentResponseTimes(messages: NormalizedMessage[]): number[] {
  const out: number[] = [];
  for (let i = 0; i + 1 < messages.length; i++) {
    if (messages[i].type === 'user_input' && messages[i + 1].type === 'assistant_response')
      out.push(messages[i + 1].timestamp.getTime() - messages[i].timestamp.getTime());
  }
  return out;
}

function latencyTips(average: number | null, tips: string[]): void {
  if (above(average, 10000))
    tips.push(
      'Consider breaking complex requests into smaller, more specific tasks',
      'Provide more context upfront to reduce AI thinking time',
    );
}

function durationTips(duration: number, tips: string[]): void {
  if (duration > LONG_SESSION_MS)
    tips.push(
      'Try to be more specific in your initial request to reduce back-and-forth',
      'Consider providing code examples or file paths to speed up the process',
    );
}

export class PerformanceProcessor extends BaseMetricProcessor {
  readonly name = 'performance';
  readonly metricType = 'performance' as const;
  readonly description: string = 'Measures response latency and task completion time';

  process(session: NormalizedSession): Metrics {
    const times = adjacentResponseTimes(session.messages);
    const average = mean(times);
    const tips: string[] = [];
    this.tips(session, average, tips);
    return {
      response_latency_ms: mapNull(average, round),
      task_completion_time_ms: session.duration,
      metadata: { total_responses: times.length, improvement_tips: tips },
    };
  }

  protected tips(session: NormalizedSession, average: number | null, tips: string[]): void {
    latencyTips(average, tips);
    durationTips(session.duration, tips);
  }
}

/** Time from a call's first appearance to its result; a repeated call keeps its first time. */
export function toolExecutionTimes(messages: NormalizedMessage[]): number[] {
  const started = new Map<string, number>();
  const out: number[] = [];
  for (const m of messages) {
    if (!isStructuredContent(m.content)) continue;
    const t = m.timestamp.getTime();
    for (const u of m.content.toolUses) if (typeof u.id === 'string' && !started.has(u.id)) started.set(u.id, t);
    for (const r of m.content.toolResults) {
      const s = typeof r.tool_use_id === 'string' ? started.get(r.tool_use_id) : undefined;
      if (s !== undefined) out.push(t - s);
    }
  }
  return out;
}

export class CopilotPerformanceProcessor extends PerformanceProcessor {
  readonly description = 'Measures response latency, tool execution time, and task completion time';

  protected tips(session: NormalizedSession, average: number | null, tips: string[]): void {
    const toolAverage = mean(toolExecutionTimes(session.messages));
    latencyTips(average, tips);
    if (above(toolAverage, 5000))
      tips.push(
        'Tool execution is slow - this may indicate large files or complex operations',
        'Consider optimizing file operations or breaking down complex bash commands',
      );
    durationTips(session.duration, tips);
    if (below(average, 3000) && below(toolAverage, 1000) && session.duration < 300_000)
      tips.push('⚡ Excellent performance! Fast responses and efficient tool execution');
  }
}

export class GeminiPerformanceProcessor extends BaseMetricProcessor {
  readonly name = 'gemini-performance';
  readonly metricType = 'performance' as const;
  readonly description = 'Analyzes response times and session performance';

  process(session: NormalizedSession): Metrics {
    const msgs = session.messages;
    const times: number[] = [];
    for (let i = 0; i < msgs.length; i++) {
      if (msgs[i].type !== 'user_input') continue;
      for (let j = i + 1; j < msgs.length; j++) {
        if (msgs[j].type === 'user_input') break;
        if (msgs[j].type === 'assistant_response') {
          times.push(msgs[j].timestamp.getTime() - msgs[i].timestamp.getTime());
          break;
        }
      }
    }
    const average = mean(times);
    const tips: string[] = [];
    if (average !== null) {
      const h = Math.floor(times.length / 2);
      const first = mean(times.slice(0, h));
      const second = mean(times.slice(h)) ?? 0;
      const improvement = first !== null && first > 0 ? ((first - second) / first) * 100 : 0;
      const s = average / 1000;
      if (s < 5) tips.push('Excellent response times - model is performing very well');
      else if (s < 10) tips.push('Good response times - consider optimizing complex queries if needed');
      else tips.push('Slow response times - consider breaking down complex requests');
      if (improvement > 20) tips.push('Great improvement! Response times got faster throughout the session');
      else if (improvement < -20) tips.push('Response times slowed down - may indicate increasing complexity');
    }
    return {
      response_latency_ms: average,
      task_completion_time_ms: session.duration,
      metadata: { total_responses: times.length, improvement_tips: tips },
    };
  }
}
