import { ProcessorRegistry } from '../model/providers';
import type { BaseProviderProcessor } from '../model/base';
import { Slicer } from '../../../lib/slices';
import type { GitDiffData, MetricResult, MetricsContext } from '../model/types';
import { errorMessage, type EngineOutcome } from './engineProtocol';
import { fetchGitDiffData, saveSessionMetrics } from './sessionMetricsSql';

export { errorMessage };

export interface ProcessOptions {
  /** Shares one slice budget across the sessions of a bulk pass. */
  slicer?: Slicer;
  /** Stops the computation between its steps; nothing is stored then. */
  signal?: AbortSignal;
  /** The session's diff, asked for ahead (while an earlier session computed). */
  gitDiff?: Promise<GitDiffData | undefined>;
  /** Stores the results instead of saveSessionMetrics (the listener chains its writes). */
  save?: (sessionId: string, providerId: string, results: MetricResult[]) => Promise<void>;
  /** Computes the metrics elsewhere (a worker) instead of in slices on the page. */
  compute?: (text: string, context: MetricsContext) => Promise<EngineOutcome>;
}

/** The context a session's metrics are computed in. */
export function metricsContext(sessionId: string, providerId: string, userId: string, gitDiffData?: GitDiffData): MetricsContext {
  const context: MetricsContext = { sessionId, tenantId: 'local', userId, provider: providerId };
  if (gitDiffData) context.gitDiffData = gitDiffData;
  return context;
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
    const gitDiffData = processor.usesGitDiff ? await (options.gitDiff ?? fetchGitDiffData(sessionId)) : undefined;
    const context = metricsContext(sessionId, providerId, userId, gitDiffData);
    options.signal?.throwIfAborted();
    const { messages, results } = options.compute
      ? await options.compute(text, context)
      : await inSlices(processor, text, context, options.slicer ?? new Slicer(), options.signal);
    options.signal?.throwIfAborted();
    if (messages === 0) {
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

/** The computation on the page, yielding to it between steps. */
export async function inSlices(
  processor: BaseProviderProcessor,
  text: string,
  context: MetricsContext,
  slicer: Slicer,
  signal: AbortSignal | undefined,
): Promise<EngineOutcome> {
  slicer.resume();
  const { session, results } = await slicer.drive(processor.steps(text, context), signal);
  return { results, messages: session.messages.length };
}
