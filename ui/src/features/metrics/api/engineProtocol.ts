// The messages between the page and the metrics engine's workers, and the
// work a worker does for one: pure computation, no bridge.
import { unpackText } from '../../../lib/packedText';
import { ProcessorRegistry } from '../model/providers';
import type { MetricResult, MetricsContext } from '../model/types';

export interface EngineRequest {
  id: number;
  provider: string;
  /** The transcript, or instead `packed`: its packed form, unpacked in the worker. */
  text?: string;
  packed?: string;
  context: MetricsContext;
}

/** What a computation is given: the transcript's text, or its packed form. */
export type EngineContent = string | { packed: string };

/** What a computation gives: the results, and how many messages the parse found (none: nothing is stored). */
export interface EngineOutcome {
  results: MetricResult[];
  messages: number;
}

export type EngineReply = { id: number; ok: true; outcome: EngineOutcome } | { id: number; ok: false; error: string };

/** One session's metrics straight through, as a worker runs them. */
export function computeMetrics(provider: string, text: string, context: MetricsContext): EngineOutcome {
  const processor = new ProcessorRegistry().getProcessor(provider);
  if (!processor) throw new Error(`No processor found for provider: ${provider}`);
  const { session, results } = processor.process(text, context);
  return { results, messages: session.messages.length };
}

/** A worker's answer to one message; a malformed one is answered with an error, never thrown. */
export function answerEngineRequest(data: unknown): EngineReply | undefined {
  if (data === null || typeof data !== 'object') return undefined;
  const r = data as Partial<EngineRequest>;
  if (typeof r.id !== 'number') return undefined;
  if (typeof r.provider !== 'string' || typeof r.text !== 'string' || r.context === null || typeof r.context !== 'object')
    return { id: r.id, ok: false, error: 'Invalid metrics request' };
  try {
    return { id: r.id, ok: true, outcome: computeMetrics(r.provider, r.text, r.context) };
  } catch (e) {
    return { id: r.id, ok: false, error: errorMessage(e) };
  }
}

/** A worker's answer to one message whose transcript may come packed. */
export async function answerEngineMessage(data: unknown): Promise<EngineReply | undefined> {
  const r = data as Partial<EngineRequest> | null;
  if (r === null || typeof r !== 'object' || typeof r.id !== 'number' || typeof r.packed !== 'string') return answerEngineRequest(data);
  if (r.text !== undefined) return { id: r.id, ok: false, error: 'Invalid metrics request' };
  const { packed, ...rest } = r;
  try {
    return answerEngineRequest({ ...rest, text: await unpackText(packed) });
  } catch (e) {
    return { id: r.id, ok: false, error: errorMessage(e) };
  }
}

export function errorMessage(e: unknown): string {
  if (e instanceof Error) return e.message || 'Unknown error';
  if (typeof e === 'string' && e !== '') return e;
  return 'Unknown error';
}
