import { ProcessorRegistry } from '../model/providers';
import { Slicer } from '../../../lib/slices';
import type { GitDiffData, MetricResult, MetricsContext } from '../model/types';
import { fetchGitDiffData, saveSessionMetrics } from './sessionMetricsSql';

export interface ProcessOptions {
  /** Shares one slice budget across the sessions of a bulk pass. */
  slicer?: Slicer;
  /** Stops the computation between its steps; nothing is stored then. */
  signal?: AbortSignal;
  /** The session's diff, asked for ahead (while an earlier session computed). */
  gitDiff?: Promise<GitDiffData | undefined>;
  /** Stores the results instead of saveSessionMetrics (the listener chains its writes). */
  save?: (sessionId: string, providerId: string, results: MetricResult[]) => Promise<void>;
}

export function errorMessage(e: unknown): string {
  if (e instanceof Error) return e.message || 'Unknown error';
  if (typeof e === 'string' && e !== '') return e;
  return 'Unknown error';
}

/**
 * Computes a session's core metrics and stores them. The computation gives
 * the page its turn between its steps. A transcript without messages
 * stores nothing and leaves the session's status as it was.
 */
export async function processSession(
  sessionId: string,
  providerId: string,
  text: string,
  userId = 'local',
  options: ProcessOptions = {},
): Promise<MetricResult[]> {
  try {
    const processor = new ProcessorRegistry().getProcessor(providerId);
    if (!processor) throw new Error(`No processor found for provider: ${providerId}`);
    const slicer = options.slicer ?? new Slicer();
    const gitDiffData = processor.usesGitDiff ? await (options.gitDiff ?? fetchGitDiffData(sessionId)) : undefined;
    const context: MetricsContext = { sessionId, tenantId: 'local', userId, provider: providerId };
    if (gitDiffData) context.gitDiffData = gitDiffData;
    options.signal?.throwIfAborted();
    slicer.resume();
    const { session, results } = await slicer.drive(processor.steps(text, context), options.signal);
    if (session.messages.length === 0) {
      console.warn(`Session ${sessionId} has no messages yet; its core metrics stay pending`);
      return results;
    }
    await (options.save ?? saveSessionMetrics)(sessionId, providerId, results);
    return results;
  } catch (e) {
    if (!options.signal?.aborted) console.error(`Failed to process session ${sessionId}:`, errorMessage(e));
    throw e;
  }
}
