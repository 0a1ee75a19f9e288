import type { QueryClient } from '@tanstack/react-query';
import { listen, type UnlistenFn } from '../../../lib/bridge';
import { QuietPeriodScheduler, type TimerApi } from '../model/scheduler';
import { Slicer } from '../model/slices';
import { ProcessorRegistry } from '../model/providers';
import type { GitDiffData, MetricResult } from '../model/types';
import { errorMessage, processSession } from './processSession';
import {
  fetchGitDiffData,
  readListenerSession,
  readSessionContent,
  saveSessionMetrics,
  type ListenerSessionRow,
} from './sessionMetricsSql';

/** Marks the views that show a session's metrics stale. */
export function invalidateSessionViews(queryClient: QueryClient | undefined, sessionId: string): void {
  if (!queryClient) return;
  void queryClient.invalidateQueries({ queryKey: ['local-sessions'] });
  void queryClient.invalidateQueries({ queryKey: ['session-metrics', sessionId] });
  void queryClient.invalidateQueries({ queryKey: ['session-metadata', sessionId] });
}

interface Loaded {
  row: ListenerSessionRow;
  text: Promise<string>;
  gitDiff?: Promise<GitDiffData | undefined>;
}

const usesGitDiff = (provider: string) => ProcessorRegistry.getInstance().getProcessor(provider)?.usesGitDiff === true;
// Rejections of work asked for ahead are handled where it is awaited; this keeps them from being reported unhandled.
const quiet = <T>(p: Promise<T>): Promise<T> => {
  p.catch(() => {});
  return p;
};

// Sessions whose row, transcript and diff are asked for ahead of their run.
const LOOKAHEAD = 4;

/**
 * The listener's runs, one session at a time, with the bridge kept busy: the
 * next sessions' rows, transcripts and diffs are asked for while this one
 * computes, and this session's row is written while the next one computes.
 * At most LOOKAHEAD + 1 transcripts and one write are held at once.
 */
export class MetricsRunner {
  private readonly ahead = new Map<string, Promise<Loaded | undefined>>();
  private lastSave: Promise<void> = Promise.resolve();

  constructor(
    private readonly queryClient?: QueryClient,
    private readonly slicer: Slicer = new Slicer(),
    private readonly nextSessions: (n: number) => string[] = () => [],
    private readonly lookahead = LOOKAHEAD,
  ) {}

  async run(sessionId: string, signal?: AbortSignal): Promise<void> {
    const loaded = this.ahead.get(sessionId) ?? quiet(this.load(sessionId));
    this.ahead.delete(sessionId);
    const next = this.nextSessions(this.lookahead).filter((id) => id !== sessionId);
    for (const id of this.ahead.keys()) if (!next.includes(id)) this.ahead.delete(id);
    for (const id of next) if (!this.ahead.has(id)) this.ahead.set(id, quiet(this.load(id)));
    try {
      const l = await loaded;
      if (!l) {
        console.error(`Session ${sessionId} not found in database`);
        return;
      }
      signal?.throwIfAborted();
      const text = await l.text;
      await processSession(l.row.session_id, l.row.provider, text, 'local', {
        slicer: this.slicer,
        signal,
        gitDiff: l.gitDiff,
        save: (id, provider, results) => this.chainSave(sessionId, id, provider, results),
      });
    } catch (e) {
      if (!signal?.aborted) console.error(`Failed to process session ${sessionId}:`, errorMessage(e));
    }
  }

  /** Resolves once every write asked for has ended. */
  async flushed(): Promise<void> {
    let last: Promise<void>;
    do {
      last = this.lastSave;
      await last;
    } while (last !== this.lastSave);
  }

  private async load(sessionId: string): Promise<Loaded | undefined> {
    const row = await readListenerSession(sessionId);
    if (!row) return undefined;
    const text = quiet(readSessionContent(row));
    return usesGitDiff(row.provider) ? { row, text, gitDiff: fetchGitDiffData(row.session_id) } : { row, text };
  }

  /** Writes after the previous write; the run waits only for that previous one. */
  private chainSave(notified: string, sessionId: string, provider: string, results: MetricResult[]): Promise<void> {
    const previous = this.lastSave;
    this.lastSave = previous.then(() =>
      saveSessionMetrics(sessionId, provider, results).then(
        () => invalidateSessionViews(this.queryClient, notified),
        (e) => console.error(`Failed to process session ${notified}:`, errorMessage(e)),
      ),
    );
    return previous;
  }
}

/** One listener run on its own: the session's row, its transcript, the pipeline, the views. */
export async function runCoreMetricsForSession(
  sessionId: string,
  queryClient?: QueryClient,
  slicer?: Slicer,
  signal?: AbortSignal,
): Promise<void> {
  const runner = new MetricsRunner(queryClient, slicer);
  await runner.run(sessionId, signal);
  await runner.flushed();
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
  const queued: { next?: (n: number) => string[] } = {};
  const runner = new MetricsRunner(queryClient, slicer, (n) => queued.next?.(n) ?? []);
  const scheduler = new QuietPeriodScheduler(
    (id, signal) => runner.run(id, signal),
    quietSeconds,
    timers,
    { pause: () => slicer.checkpoint() },
  );
  queued.next = (n) => scheduler.queue.peek(n);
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
