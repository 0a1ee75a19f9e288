import type { QueryClient } from '@tanstack/react-query';
import { listen, type UnlistenFn } from '../../../lib/bridge';
import { QuietPeriodScheduler, type TimerApi } from '../model/scheduler';
import { canUnpack, unpackText } from '../../../lib/packedText';
import { Slicer } from '../../../lib/slices';
import { ProcessorRegistry } from '../model/providers';
import type { GitDiffData, MetricResult, MetricsContext } from '../model/types';
import type { EngineContent, EngineOutcome } from './engineProtocol';
import { createEnginePool, type EnginePool } from './enginePool';
import { errorMessage, inSlices, metricsContext, processSession } from './processSession';
import {
  gitDiffOfRow,
  readSessionContent,
  readSessionContentPacked,
  readSessionRunRows,
  ROW_BATCH,
  type SessionRunRow,
  saveSessionMetrics,
  saveSessionMetricsBatch,
  type MetricsWrite,
} from './sessionMetricsSql';

/** Marks the views that show a session's metrics stale. */
export function invalidateSessionViews(queryClient: QueryClient | undefined, sessionId: string): void {
  if (!queryClient) return;
  void queryClient.invalidateQueries({ queryKey: ['local-sessions'] });
  invalidateOneSession(queryClient, sessionId);
}

function invalidateOneSession(queryClient: QueryClient, sessionId: string): void {
  void queryClient.invalidateQueries({ queryKey: ['session-metrics', sessionId] });
  void queryClient.invalidateQueries({ queryKey: ['session-metadata', sessionId] });
}

// The session list is read again at most this often while a burst is written.
const LIST_REFRESH_MS = 1000;

/**
 * invalidateSessionViews for a stream of sessions: each session's own views
 * at once, the session list (a query over every session) at most once a
 * second, and once more after the last.
 */
export class ViewRefresher {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private lastList = -Infinity;

  constructor(private readonly queryClient: QueryClient | undefined) {}

  session(sessionId: string): void {
    const qc = this.queryClient;
    if (!qc) return;
    if (this.timer === undefined) {
      const wait = this.lastList + LIST_REFRESH_MS - performance.now();
      if (wait <= 0) this.list();
      else this.timer = setTimeout(() => this.list(), wait);
    }
    invalidateOneSession(qc, sessionId);
  }

  dispose(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
  }

  private list(): void {
    this.timer = undefined;
    this.lastList = performance.now();
    void this.queryClient?.invalidateQueries({ queryKey: ['local-sessions'] });
  }
}

interface Loaded {
  row: SessionRunRow;
  /** The transcript; with workers it comes packed to them, and the page unpacks it only should they fail. */
  text: () => Promise<string>;
  gitDiff?: Promise<GitDiffData | undefined>;
  /** The computation, started in a worker as soon as the transcript is in. */
  computed?: Promise<EngineOutcome>;
}

const usesGitDiff = (provider: string) => ProcessorRegistry.getInstance().getProcessor(provider)?.usesGitDiff === true;
// Rejections of work asked for ahead are handled where it is awaited; this keeps them from being reported unhandled.
const quiet = <T>(p: Promise<T>): Promise<T> => {
  p.catch(() => {});
  return p;
};

// Sessions whose row, transcript and diff are asked for ahead of their run;
// with workers, their computation starts ahead too. Each session's way
// (row, bridge, worker, back) takes tens of milliseconds while the page's
// own share is a fraction of one, so only many sessions on the way at once
// keep the bridge and the workers busy: with 6, the workers sat idle most
// of a history import.
const LOOKAHEAD = 4;
const LOOKAHEAD_WITH_WORKERS = 32;
// Sessions a run adds to those asked for ahead: one keeps the number up,
// more fill it after a start.
const LOADS_PER_RUN = 4;
// Most rows written in one statement.
const WRITE_BATCH = 16;
// Rows computed and not yet written past which a run waits for the next
// write to end. A write waits its turn behind the transcripts asked for
// ahead, so a run that waited on every batch held the whole import up.
const MAX_PENDING_WRITES = 4 * WRITE_BATCH;

/**
 * The listener's runs, one session at a time, with the bridge kept busy: the
 * next sessions' rows, transcripts and diffs are asked for while this one
 * computes, and the rows of finished sessions are written together while
 * the next ones compute. At most the lookahead (LOOKAHEAD, or
 * LOOKAHEAD_WITH_WORKERS) + 1 transcripts and MAX_PENDING_WRITES +
 * WRITE_BATCH rows are held at once.
 */
export class MetricsRunner {
  private readonly ahead = new Map<string, Promise<Loaded | undefined>>();
  private readonly rows = new Map<string, Promise<SessionRunRow | undefined>>();
  private readonly pending: Array<MetricsWrite & { notified: string }> = [];
  private writing: Promise<void> | undefined;
  /** The run waiting for room among the pending rows. */
  private readonly roomWaiters: Array<() => void> = [];

  constructor(
    private readonly views: { session(sessionId: string): void } | undefined,
    private readonly slicer: Slicer = new Slicer(),
    private readonly nextSessions: (n: number) => string[] = () => [],
    private readonly lookahead = LOOKAHEAD,
    private readonly engine?: EnginePool,
  ) {}

  async run(sessionId: string, signal?: AbortSignal): Promise<void> {
    const loaded = this.ahead.get(sessionId) ?? quiet(this.load(sessionId));
    this.ahead.delete(sessionId);
    const next = this.nextSessions(this.lookahead).filter((id) => id !== sessionId);
    for (const id of this.ahead.keys()) if (!next.includes(id)) this.ahead.delete(id);
    // A few more each run: at the start of a burst, every transcript asked
    // for at once would come back at once and hold the page for frames.
    let added = 0;
    for (const id of next) {
      if (this.ahead.has(id)) continue;
      if (added++ === LOADS_PER_RUN) break;
      this.ahead.set(id, quiet(this.load(id)));
    }
    if (this.rows.size > 2 * ROW_BATCH) {
      const soon = new Set(this.nextSessions(this.lookahead + ROW_BATCH));
      for (const id of this.rows.keys()) if (!soon.has(id)) this.rows.delete(id);
    }
    try {
      const l = await loaded;
      if (!l) {
        console.error(`Session ${sessionId} not found in database`);
        return;
      }
      signal?.throwIfAborted();
      // With a worker on it, the text is not needed here.
      const text = l.computed ? '' : await l.text();
      await processSession(l.row.session_id, l.row.provider, text, 'local', {
        slicer: this.slicer,
        signal,
        gitDiff: l.gitDiff,
        compute: l.computed ? (_, context) => this.computed(l, context, signal) : undefined,
        save: (id, provider, results) => this.chainSave(sessionId, id, provider, results),
      });
    } catch (e) {
      if (!signal?.aborted) console.error(`Failed to process session ${sessionId}:`, errorMessage(e));
    }
  }

  /** Resolves once every write asked for has ended. */
  async flushed(): Promise<void> {
    while (this.writing) await this.writing;
  }

  private async load(sessionId: string): Promise<Loaded | undefined> {
    const row = await this.rowOf(sessionId);
    if (!row) return undefined;
    const gitDiff = usesGitDiff(row.provider) ? gitDiffOfRow(row.session_id, row) : undefined;
    const engine = this.engine?.usable ? this.engine : undefined;
    // With workers the transcript comes packed: they unpack it, the page never holds the text.
    const content: Promise<EngineContent> = quiet(
      engine && canUnpack() ? readSessionContentPacked(row).then((packed) => ({ packed })) : readSessionContent(row),
    );
    let text: Promise<string> | undefined;
    const l: Loaded = { row, gitDiff, text: () => (text ??= content.then((c) => (typeof c === 'string' ? c : unpackText(c.packed)))) };
    if (engine) {
      l.computed = quiet(
        Promise.all([content, gitDiff]).then(([c, diff]) =>
          engine.compute(row.provider, c, metricsContext(row.session_id, row.provider, 'local', diff)),
        ),
      );
    }
    return l;
  }

  /**
   * The session's row; the sessions due after those asked for ahead are read
   * with it, so a burst costs one read per ROW_BATCH. (Those due next are all
   * asked for already: a batch taken from them held only the one row.)
   */
  private rowOf(sessionId: string): Promise<SessionRunRow | undefined> {
    let row = this.rows.get(sessionId);
    if (!row) {
      const ids = [sessionId];
      for (const id of this.nextSessions(this.lookahead + ROW_BATCH)) if (ids.length < ROW_BATCH && id !== sessionId && !this.rows.has(id) && !this.ahead.has(id)) ids.push(id);
      const batch = readSessionRunRows(ids);
      for (const id of ids) this.rows.set(id, quiet(batch.then((m) => m.get(id))));
      row = this.rows.get(sessionId)!;
    }
    this.rows.delete(sessionId);
    return row;
  }

  /** The worker's outcome; should the workers have gone meanwhile, the page computes it. */
  private async computed(l: Loaded, context: MetricsContext, signal?: AbortSignal): Promise<EngineOutcome> {
    try {
      const outcome = await l.computed!;
      // The page had its turns while the worker computed: its slice starts now.
      this.slicer.resume();
      return outcome;
    } catch (e) {
      const processor = ProcessorRegistry.getInstance().getProcessor(l.row.provider);
      if (this.engine?.usable !== false || !processor) throw e;
      return inSlices(processor, await l.text(), context, this.slicer, signal);
    }
  }

  /**
   * Rows computed while a write is under way go together in the next one.
   * The run waits only when MAX_PENDING_WRITES rows are already waiting,
   * and only until the next write has ended.
   */
  private chainSave(notified: string, sessionId: string, providerId: string, results: MetricResult[]): Promise<void> {
    this.pending.push({ notified, sessionId, providerId, results });
    this.writing ??= this.writeAll();
    if (this.pending.length < MAX_PENDING_WRITES) return Promise.resolve();
    return new Promise((resolve) => this.roomWaiters.push(resolve));
  }

  private async writeAll(): Promise<void> {
    while (this.pending.length > 0) {
      // The batch leaves the pending rows now: a waiting run goes on once it is written.
      const batch = this.pending.splice(0, WRITE_BATCH);
      await this.writeBatch(batch);
      for (const w of this.roomWaiters.splice(0)) w();
    }
    this.writing = undefined;
  }

  private async writeBatch(batch: Array<MetricsWrite & { notified: string }>): Promise<void> {
    try {
      await saveSessionMetricsBatch(batch);
      for (const w of batch) this.views?.session(w.notified);
    } catch {
      // One by one, so a row the database refuses costs only its own session.
      for (const w of batch) {
        try {
          await saveSessionMetrics(w.sessionId, w.providerId, w.results);
          this.views?.session(w.notified);
        } catch (e) {
          console.error(`Failed to process session ${w.notified}:`, errorMessage(e));
        }
      }
    }
  }
}

/** One listener run on its own: the session's row, its transcript, the pipeline, the views. */
export async function runCoreMetricsForSession(
  sessionId: string,
  queryClient?: QueryClient,
  slicer?: Slicer,
  signal?: AbortSignal,
): Promise<void> {
  const runner = new MetricsRunner({ session: (id) => invalidateSessionViews(queryClient, id) }, slicer);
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
  const views = new ViewRefresher(queryClient);
  const engine = createEnginePool();
  const runner = new MetricsRunner(views, slicer, (n) => queued.next?.(n) ?? [], engine ? LOOKAHEAD_WITH_WORKERS : LOOKAHEAD, engine);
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
      views.dispose();
      engine?.dispose();
    },
  };
}
