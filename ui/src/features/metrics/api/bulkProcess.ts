import { Slicer, type SliceOptions } from '../../../lib/slices';
import { errorMessage, processSession } from './processSession';
import { readSessionContent, type ListenerSessionRow } from './sessionMetricsSql';

export interface BulkProgress {
  done: number;
  total: number;
  failed: number;
  current?: string;
}

export interface BulkOutcome extends BulkProgress {
  errors: Array<{ sessionId: string; message: string }>;
  /** Longest stretch the page waited for its turn, in milliseconds. */
  longestSliceMs: number;
}

export interface BulkOptions extends SliceOptions {
  onProgress?: (p: BulkProgress) => void;
  signal?: AbortSignal;
}

/**
 * The core metrics of many sessions, one after the other, giving the page
 * its turn between steps and reporting progress. One bad session does not
 * stop the others.
 */
export async function processSessionsInSlices(sessions: ListenerSessionRow[], opts: BulkOptions = {}): Promise<BulkOutcome> {
  const slicer = new Slicer(opts);
  const out: BulkOutcome = { done: 0, total: sessions.length, failed: 0, errors: [], longestSliceMs: 0 };
  opts.onProgress?.({ done: 0, total: out.total, failed: 0 });
  for (const s of sessions) {
    if (opts.signal?.aborted) break;
    try {
      const text = await readSessionContent(s);
      await processSession(s.session_id, s.provider, text, 'local', { slicer });
    } catch (e) {
      out.failed++;
      out.errors.push({ sessionId: s.session_id, message: errorMessage(e) });
    }
    out.done++;
    opts.onProgress?.({ done: out.done, total: out.total, failed: out.failed, current: s.session_id });
    await slicer.checkpoint();
  }
  out.longestSliceMs = slicer.longestSliceMs;
  return out;
}
