// A bulk pass must give the page its turn: the computation yields often
// enough, and the slicer hands over once a slice has used its time.
import { describe, expect, it } from 'vitest';
import { runToEnd } from './base';
import { ProcessorRegistry } from './providers';
import { Slicer } from '../../../lib/slices';
import type { MetricResult, MetricsContext, SessionMetricsOutcome } from './types';

const at = (i: number) => new Date(Date.UTC(2026, 0, 1) + i * 1000).toISOString();
const filler = (n: number) => 'word '.repeat(Math.ceil(n / 5)).slice(0, n);

function claudeLines(n: number, bytes: number): string {
  const out: string[] = [];
  for (let i = 0; i < n; i++) {
    const type = i % 2 === 0 ? 'user' : 'assistant';
    out.push(JSON.stringify({ type, uuid: `u${i}`, sessionId: 's', timestamp: at(i), message: { role: type, content: filler(bytes) } }));
  }
  return out.join('\n');
}

function geminiLines(n: number, bytes: number): string {
  const out: string[] = [];
  for (let i = 0; i < n; i++) {
    const type = i % 2 === 0 ? 'user' : 'gemini';
    out.push(JSON.stringify({ type, uuid: `g${i}`, sessionId: 's', timestamp: at(i), gemini_model: 'm', message: { role: type, content: filler(bytes) } }));
  }
  return out.join('\n');
}

/** Counts the yields of a step generator and returns its outcome. */
function countYields(g: Generator<void, SessionMetricsOutcome>): { yields: number; outcome: SessionMetricsOutcome } {
  let yields = 0;
  for (;;) {
    const r = g.next();
    if (r.done) return { yields, outcome: r.value };
    yields++;
  }
}

const withoutTimes = (rs: MetricResult[]) => rs.map((r) => ({ ...r, processingTime: 0, metadata: { ...r.metadata, processingTime: 0 } }));

describe('steps of a provider processor', () => {
  it.each([
    // provider, transcript, least number of yields in parse and check
    ['claude-code', claudeLines(2000, 40), 2000 / 64 - 1],
    ['claude-code', claudeLines(20, 200_000), 20 - 1],
    ['gemini-code', geminiLines(2000, 40), 2 * (2000 / 64 - 1)],
  ])('%s: a long transcript is parsed in pieces, with the same results', (provider, text, least) => {
    const ctx: MetricsContext = { sessionId: 's', tenantId: 'local', userId: 'local', provider };
    const p = new ProcessorRegistry().getProcessor(provider)!;
    const { yields, outcome } = countYields(p.steps(text, ctx));
    const processors = p.getMetricProcessors().length;
    expect(yields - processors - 1).toBeGreaterThanOrEqual(least);
    const whole = runToEnd(new ProcessorRegistry().getProcessor(provider)!.steps(text, ctx));
    expect(outcome.session.messages.length).toBeGreaterThan(0);
    expect(outcome.session.messages.length).toBe(whole.session.messages.length);
    expect(withoutTimes(outcome.results)).toEqual(withoutTimes(whole.results));
  });
});

describe('Slicer', () => {
  it('hands over once a slice has used its budget, and not before', async () => {
    let clock = 0;
    let turns = 0;
    const slicer = new Slicer({
      budgetMs: 12,
      now: () => clock,
      yieldToPage: async () => {
        turns++;
      },
    });
    function* work(): Generator<void, string> {
      for (let i = 0; i < 9; i++) {
        clock += 5;
        yield;
      }
      return 'done';
    }
    expect(await slicer.drive(work())).toBe('done');
    // 5, 10, 15 -> turn; again twice more.
    expect(turns).toBe(3);
    expect(slicer.longestSliceMs).toBe(15);
  });

  it('restarts the slice after an outside wait', async () => {
    let clock = 0;
    let turns = 0;
    const slicer = new Slicer({ budgetMs: 12, now: () => clock, yieldToPage: async () => void turns++ });
    clock = 100; // a command took this long; the page had its turn meanwhile
    slicer.resume();
    clock += 5;
    await slicer.checkpoint();
    expect(turns).toBe(0);
  });
});
