// The per-session quiet period of the core-metrics listener, apart from
// React and the bridge so its rules can be tested with a fake clock.

import { SessionRunQueue, type RunQueueOptions } from './runQueue';

export const DEFAULT_QUIET_SECONDS = 10;

export function quietPeriodMs(seconds: number | null | undefined): number {
  const s = typeof seconds === 'number' && Number.isFinite(seconds) && seconds > 0 ? seconds : DEFAULT_QUIET_SECONDS;
  return s * 1000;
}

export interface TimerApi {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: TimerApi = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

/**
 * One run per session one quiet period after its last change. The waits
 * share one timer (the quiet period is the same for all, so the sessions
 * fall due in the order they last changed), and the sessions due go to one
 * run queue instead of starting together. A change never gets lost: a
 * session that falls due while it runs runs again once the run ends.
 */
export class QuietPeriodScheduler {
  /** Due time of each waiting session, earliest first. */
  private readonly due = new Map<string, number>();
  private timerHandle: unknown;
  private timerAt = Infinity;
  private delay: number;
  private disposed = false;
  readonly queue: SessionRunQueue;

  constructor(
    run: (sessionId: string, signal: AbortSignal) => Promise<void>,
    quietSeconds?: number | null,
    private readonly timer: TimerApi = realTimers,
    queueOptions: RunQueueOptions = {},
  ) {
    this.delay = quietPeriodMs(quietSeconds);
    this.queue = new SessionRunQueue(run, queueOptions);
  }

  notify(sessionId: string): void {
    if (this.disposed || !sessionId) return;
    this.due.delete(sessionId);
    this.due.set(sessionId, performance.now() + this.delay);
    this.armTimer();
  }

  /** A new quiet period applies to the sessions still waiting, from now. */
  setQuietPeriod(seconds: number | null | undefined): void {
    const next = quietPeriodMs(seconds);
    if (next === this.delay) return;
    this.delay = next;
    const at = performance.now() + next;
    for (const id of this.due.keys()) this.due.set(id, at);
    this.clearTimer();
    this.armTimer();
  }

  /** Stops every wait and the queue; a run under way is told to stop, nothing new starts. */
  dispose(): void {
    this.disposed = true;
    this.clearTimer();
    this.due.clear();
    this.queue.dispose();
  }

  get quietMs(): number {
    return this.delay;
  }
  pendingSessions(): string[] {
    return [...this.due.keys()];
  }
  runningSessions(): string[] {
    const r = this.queue.running;
    return r === undefined ? [] : [r];
  }

  /** Resolves once nothing is queued or running (tests). */
  whenIdle(): Promise<void> {
    return this.queue.whenIdle();
  }

  private clearTimer(): void {
    if (this.timerHandle !== undefined) this.timer.clear(this.timerHandle);
    this.timerHandle = undefined;
    this.timerAt = Infinity;
  }

  private armTimer(): void {
    const first = this.due.values().next();
    if (first.done) return this.clearTimer();
    // A timer set for an earlier time stays: it re-arms for the rest when it fires.
    if (this.timerAt <= first.value) return;
    this.clearTimer();
    const at = first.value;
    this.timerAt = at;
    this.timerHandle = this.timer.set(() => this.fire(), Math.max(0, at - performance.now()));
  }

  private fire(): void {
    this.timerHandle = undefined;
    this.timerAt = Infinity;
    if (this.disposed) return;
    const now = performance.now();
    for (const [id, at] of this.due) {
      if (at > now) break;
      this.due.delete(id);
      this.queue.enqueue(id);
    }
    this.armTimer();
  }
}
