import type { QueryClient } from '@tanstack/react-query';
import { listen, type UnlistenFn } from '../../../lib/bridge';
import { QuietPeriodScheduler, type TimerApi } from '../model/scheduler';
import { Slicer } from '../model/slices';
import { errorMessage, processSession } from './processSession';
import { readListenerSession, readSessionContent } from './sessionMetricsSql';

/** Marks the views that show a session's metrics stale. */
export function invalidateSessionViews(queryClient: QueryClient | undefined, sessionId: string): void {
  if (!queryClient) return;
  void queryClient.invalidateQueries({ queryKey: ['local-sessions'] });
  void queryClient.invalidateQueries({ queryKey: ['session-metrics', sessionId] });
  void queryClient.invalidateQueries({ queryKey: ['session-metadata', sessionId] });
}

/** One listener run: the session's row, its transcript, the pipeline, the views. */
export async function runCoreMetricsForSession(
  sessionId: string,
  queryClient?: QueryClient,
  slicer?: Slicer,
  signal?: AbortSignal,
): Promise<void> {
  try {
    const row = await readListenerSession(sessionId);
    if (!row) {
      console.error(`Session ${sessionId} not found in database`);
      return;
    }
    signal?.throwIfAborted();
    const text = await readSessionContent(row);
    await processSession(row.session_id, row.provider, text, 'local', { slicer, signal });
    invalidateSessionViews(queryClient, sessionId);
  } catch (e) {
    if (!signal?.aborted) console.error(`Failed to process session ${sessionId}:`, errorMessage(e));
  }
}

/** The payload of "session-updated": the session id. */
export function sessionIdOf(payload: unknown): string | undefined {
  return typeof payload === 'string' && payload !== '' ? payload : undefined;
}

export interface CoreMetricsListenerHandle {
  scheduler: QuietPeriodScheduler;
  stop(): void;
}

/**
 * Listens to "session-updated" and runs the pipeline one quiet period after
 * each session's last change. The sessions due go through one queue, one
 * run at a time, and the runs share one slicer, so a burst of sessions (a
 * history scan) never holds the page for long.
 */
export function startCoreMetricsListener(
  quietSeconds: number | null | undefined,
  queryClient?: QueryClient,
  timers?: TimerApi,
): CoreMetricsListenerHandle {
  const slicer = new Slicer();
  const scheduler = new QuietPeriodScheduler(
    (id, signal) => runCoreMetricsForSession(id, queryClient, slicer, signal),
    quietSeconds,
    timers,
    { pause: () => slicer.checkpoint() },
  );
  let unlisten: UnlistenFn | undefined;
  let stopped = false;
  listen<unknown>('session-updated', (e) => {
    const id = sessionIdOf(e.payload);
    if (id) scheduler.notify(id);
  }).then(
    (fn) => {
      if (stopped) fn();
      else unlisten = fn;
    },
    (e) => console.error('Failed to listen for session updates:', e),
  );
  return {
    scheduler,
    stop() {
      stopped = true;
      unlisten?.();
      scheduler.dispose();
    },
  };
}
