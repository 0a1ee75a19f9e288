import { isObject } from '../../../lib/transcript';
import { normalizeIntent, normalizeQuality } from './tasks';
import type { AiMetadata, AiProcessingResult, PhaseAnalysis } from './types';

export type SqlParams = (string | number | null)[];

/** Whether a result has anything worth storing (an intent alone is not). */
export function isStorable(result: AiProcessingResult): boolean {
  return result.summary !== undefined || result.qualityScore !== undefined || result.phaseAnalysis !== undefined;
}

export function needsStoredMetadata(result: AiProcessingResult): boolean {
  return !result.metadata['intent-extraction'] || !result.metadata['quality-assessment'];
}

const STORED_METADATA_MAX = 1 << 20;

function entry<T>(v: unknown, normalize: (v: unknown) => T): T | undefined {
  if (v === undefined) return undefined;
  try {
    return normalize(v);
  } catch {
    return undefined;
  }
}

/** Entries of a stored metadata text that still read as valid; anything else is ignored. */
export function readStoredMetadata(text: unknown): AiMetadata {
  if (typeof text !== 'string' || text.length > STORED_METADATA_MAX) return {};
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return {};
  }
  if (!isObject(v)) return {};
  const out: AiMetadata = {};
  const intent = entry(v['intent-extraction'], normalizeIntent);
  if (intent) out['intent-extraction'] = intent;
  const quality = entry(v['quality-assessment'], normalizeQuality);
  if (quality) out['quality-assessment'] = quality;
  return out;
}

/** Compact JSON, intent first, each entry in its fixed key order; null when empty. */
export function metadataJson(m: AiMetadata): string | null {
  const out: Record<string, unknown> = {};
  const intent = m['intent-extraction'];
  if (intent)
    out['intent-extraction'] = {
      primaryGoal: intent.primaryGoal,
      secondaryGoals: intent.secondaryGoals,
      technologies: intent.technologies,
      challenges: intent.challenges,
      taskType: intent.taskType,
    };
  const q = m['quality-assessment'];
  if (q)
    out['quality-assessment'] = {
      score: q.score,
      reasoning: q.reasoning,
      strengths: q.strengths,
      improvements: q.improvements,
    };
  return Object.keys(out).length ? JSON.stringify(out) : null;
}

export function phaseJson(p: PhaseAnalysis | undefined): string | null {
  if (!p) return null;
  return JSON.stringify({
    phases: p.phases.map((ph) => ({
      phaseType: ph.phaseType,
      startStep: ph.startStep,
      endStep: ph.endStep,
      stepCount: ph.stepCount,
      summary: ph.summary,
      durationMs: ph.durationMs,
      ...(ph.timestamp !== undefined ? { timestamp: ph.timestamp } : {}),
    })),
    totalPhases: p.totalPhases,
    totalSteps: p.totalSteps,
    sessionDurationMs: p.sessionDurationMs,
    pattern: p.pattern,
  });
}

/**
 * The values of the one UPDATE of a stored run, in its order: summary, score,
 * metadata, phases, time, session. `stored` fills metadata entries this run did not produce.
 */
export function storeResultsParams(
  sessionId: string,
  result: AiProcessingResult,
  now: number,
  stored: AiMetadata = {},
): SqlParams {
  const metadata: AiMetadata = {
    'intent-extraction': result.metadata['intent-extraction'] ?? stored['intent-extraction'],
    'quality-assessment': result.metadata['quality-assessment'] ?? stored['quality-assessment'],
  };
  return [result.summary ?? null, result.qualityScore ?? null, metadataJson(metadata), phaseJson(result.phaseAnalysis), now, sessionId];
}
