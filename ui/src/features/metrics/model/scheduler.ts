// The per-session quiet period of the core-metrics listener, apart from
// React and the bridge so its rules can be tested with a fake clock.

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

interface Pending {
  handle: unknown;
}

/**
 * One run per session one quiet period after its last change. A change
 * never gets lost: a timer that fires while the session is running marks it
 * to run again as soon as the run ends.
 */
export class QuietPeriodScheduler {
  private readonly timers = new Map<string, Pending>();
  private readonly running = new Set<string>();
  private readonly again = new Set<string>();
  private readonly idleWaiters: Array<() => void> = [];
  private delay: number;
  private disposed = false;

  constructor(
    private readonly run: (sessionId: string) => Promise<void>,
    quietSeconds?: number | null,
    private readonly timer: TimerApi = realTimers,
  ) {
    this.delay = quietPeriodMs(quietSeconds);
  }

  notify(sessionId: string): void {
    if (this.disposed || !sessionId) return;
    this.arm(sessionId);
  }

  /** A new quiet period applies to the sessions still waiting, from now. */
  setQuietPeriod(seconds: number | null | undefined): void {
    const next = quietPeriodMs(seconds);
    if (next === this.delay) return;
    this.delay = next;
    for (const id of [...this.timers.keys()]) this.arm(id);
  }

  /** Stops every wait; runs under way finish, nothing new starts. */
  dispose(): void {
    this.disposed = true;
    for (const p of this.timers.values()) this.timer.clear(p.handle);
    this.timers.clear();
    this.again.clear();
    this.settle();
  }

  get quietMs(): number {
    return this.delay;
  }
  pendingSessions(): string[] {
    return [...this.timers.keys()];
  }
  runningSessions(): string[] {
    return [...this.running];
  }

  /** Resolves once nothing is running (tests). */
  whenIdle(): Promise<void> {
    if (this.running.size === 0) return Promise.resolve();
    return new Promise((resolve) => this.idleWaiters.push(resolve));
  }

  private arm(id: string): void {
    const old = this.timers.get(id);
    if (old) this.timer.clear(old.handle);
    const pending: Pending = { handle: undefined };
    pending.handle = this.timer.set(() => this.fire(id, pending), this.delay);
    this.timers.set(id, pending);
  }

  private fire(id: string, pending: Pending): void {
    // Only this timer leaves the table; a newer one for the session stays.
    if (this.timers.get(id) === pending) this.timers.delete(id);
    if (this.disposed) return;
    if (this.running.has(id)) {
      this.again.add(id);
      return;
    }
    this.start(id);
  }

  private start(id: string): void {
    this.running.add(id);
    let p: Promise<void>;
    try {
      p = Promise.resolve(this.run(id));
    } catch (e) {
      p = Promise.reject(e);
    }
    p.catch((e) => console.error(`Failed to process session ${id}:`, e)).finally(() => {
      this.running.delete(id);
      if (this.again.delete(id) && !this.disposed) this.start(id);
      else this.settle();
    });
  }

  private settle(): void {
    if (this.running.size !== 0) return;
    for (const w of this.idleWaiters.splice(0)) w();
  }
}
