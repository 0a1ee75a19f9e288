import { describe, expect, it } from 'vitest';
import { backoffMs, pendingWindowParams } from './delayedPass';
import { resolveAiSettings } from './settings';
import { readStoredMetadata, storeResultsParams } from './storage';
import type { AiProcessingResult } from './types';

const intent = { primaryGoal: 'g', secondaryGoals: [], technologies: ['ts'], challenges: [], taskType: 'bug_fix' as const };
const quality = { score: 80, reasoning: 'r', strengths: ['s'], improvements: [] };

describe('stored values', () => {
  it('writes compact JSON, intent before quality, each in its key order, timestamp only when given', () => {
    const result: AiProcessingResult = {
      summary: 'sum',
      qualityScore: 80,
      metadata: { 'quality-assessment': quality, 'intent-extraction': intent },
      phaseAnalysis: {
        phases: [
          { summary: 'a', phaseType: 'execution', startStep: 1, endStep: 2, stepCount: 2, durationMs: 9 },
          { phaseType: 'completion', startStep: 3, endStep: 3, stepCount: 1, summary: 'b', durationMs: 1, timestamp: 't' },
        ],
        totalPhases: 2,
        totalSteps: 3,
        sessionDurationMs: 10,
        pattern: 'p',
      },
    };
    const params = storeResultsParams('s1', result, 1234);
    expect(params).toEqual([
      'sum',
      80,
      '{"intent-extraction":{"primaryGoal":"g","secondaryGoals":[],"technologies":["ts"],"challenges":[],"taskType":"bug_fix"},' +
        '"quality-assessment":{"score":80,"reasoning":"r","strengths":["s"],"improvements":[]}}',
      '{"phases":[{"phaseType":"execution","startStep":1,"endStep":2,"stepCount":2,"summary":"a","durationMs":9},' +
        '{"phaseType":"completion","startStep":3,"endStep":3,"stepCount":1,"summary":"b","durationMs":1,"timestamp":"t"}],' +
        '"totalPhases":2,"totalSteps":3,"sessionDurationMs":10,"pattern":"p"}',
      1234,
      's1',
    ]);
  });

  it('a metadata entry this run lacks comes from the stored row; a broken stored entry is dropped', () => {
    const stored = readStoredMetadata(JSON.stringify({ 'intent-extraction': intent, 'quality-assessment': { score: 'high' } }));
    expect(stored).toEqual({ 'intent-extraction': intent });
    const params = storeResultsParams('s1', { qualityScore: 80, metadata: { 'quality-assessment': quality } }, 1, stored);
    expect(Object.keys(JSON.parse(params[2] as string))).toEqual(['intent-extraction', 'quality-assessment']);
    expect(params[0]).toBeNull();
    expect(params[3]).toBeNull();
    for (const junk of [null, 5, '', 'not json', '[1]', '{"intent-extraction":[]}', 'x'.repeat(2 << 20)])
      expect(readStoredMetadata(junk)).toEqual({});
  });
});

describe('delayed pass rules', () => {
  const now = 10_000_000_000;
  it.each<[number | null | undefined, number]>([
    [undefined, 10],
    [0, 10],
    [null, 10],
    [25, 25],
    [60, 60],
    [600, 60],
    [-5, 1],
  ])('delay setting %j means %i minutes, and the window ends an hour after the delay', (setting, minutes) => {
    expect(pendingWindowParams(now, setting)).toEqual([now, minutes * 60_000, now - minutes * 60_000 - 3_600_000]);
  });

  it('backs off by doubling to a cap, or by the service\'s Retry-After within bounds', () => {
    expect([1, 2, 3, 4, 5, 9].map((n) => backoffMs(n) / 60_000)).toEqual([2, 4, 8, 16, 30, 30]);
    expect(backoffMs(1, 5_000)).toBe(60_000);
    expect(backoffMs(1, 300_000)).toBe(300_000);
    expect(backoffMs(1, 10 ** 9)).toBe(30 * 60_000);
  });

  it('settings fall back field by field; a temperature of 0 is kept', () => {
    const s = resolveAiSettings({ claude: { model: '', temperature: 0, maxTokens: 0 }, gemini: { model: 'g-x', timeout: -1 } });
    expect(s.claude).toMatchObject({ model: 'claude-sonnet-4-5-20250929', temperature: 0, maxTokens: 4096 });
    expect(s.gemini).toMatchObject({ model: 'g-x', timeout: 60_000, temperature: 1 });
  });
});
