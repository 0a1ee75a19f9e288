// Golden rows: the exact session_metrics row of each golden transcript.
// Regenerate with KORVEL_UPDATE_GOLDEN=1 and review the diff by hand.
import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { answerEngineRequest } from '../api/engineProtocol';
import { GOLDEN_CASES } from './goldenCases';
import { ProcessorRegistry } from './providers';
import { buildSessionMetricsRow, rowValues, SESSION_METRICS_COLUMNS } from './row';
import type { MetricsContext } from './types';

declare const process: { env: Record<string, string | undefined> };

const FEATURES = path.join(__dirname, '../..');
const DIR = path.join(__dirname, 'fixtures');

export function goldenRowPath(name: string): string {
  return path.join(DIR, `${name}.row.json`);
}

describe.each(GOLDEN_CASES)('$name', (c) => {
  it('gives its golden metrics row', () => {
    const text = fs.readFileSync(path.join(FEATURES, c.file), 'utf8');
    const ctx: MetricsContext = { sessionId: `golden-${c.name}`, tenantId: 'local', userId: 'local', provider: c.provider };
    if (c.gitDiff) ctx.gitDiffData = c.gitDiff;
    const { results } = new ProcessorRegistry().getProcessor(c.provider)!.process(text, ctx);
    const values = rowValues(buildSessionMetricsRow(ctx.sessionId, c.provider, results, { id: 'row-id', now: 0 }));
    const row = Object.fromEntries(SESSION_METRICS_COLUMNS.map((col, i) => [col, values[i]]));
    const p = goldenRowPath(c.name);
    if (process.env.KORVEL_UPDATE_GOLDEN === '1') fs.writeFileSync(p, JSON.stringify(row, null, 2) + '\n');
    expect(row).toEqual(JSON.parse(fs.readFileSync(p, 'utf8')));
  });

  it('gives the same row through the worker protocol', () => {
    const text = fs.readFileSync(path.join(FEATURES, c.file), 'utf8');
    const context: MetricsContext = { sessionId: `golden-${c.name}`, tenantId: 'local', userId: 'local', provider: c.provider };
    if (c.gitDiff) context.gitDiffData = c.gitDiff;
    // Both ways cross a structured clone, as a worker's messages do.
    const reply = structuredClone(answerEngineRequest(structuredClone({ id: 7, provider: c.provider, text, context })));
    if (!reply?.ok) throw new Error(`worker refused: ${JSON.stringify(reply)}`);
    expect(reply.id).toBe(7);
    expect(reply.outcome.messages).toBeGreaterThan(0);
    const values = rowValues(buildSessionMetricsRow(context.sessionId, c.provider, reply.outcome.results, { id: 'row-id', now: 0 }));
    const row = Object.fromEntries(SESSION_METRICS_COLUMNS.map((col, i) => [col, values[i]]));
    expect(row).toEqual(JSON.parse(fs.readFileSync(goldenRowPath(c.name), 'utf8')));
  });
});
