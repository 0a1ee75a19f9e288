// Work in slices: a long computation is a generator that yields between its
// steps, and a Slicer gives the page its turn once a slice has used its time.

export type YieldFn = () => Promise<void>;

function defaultYield(): Promise<void> {
  // The page's setImmediate (lib/schedulerTasks) posts to the page itself: a
  // MessageChannel message goes through the window's own process and waits
  // there while it answers the bridge, tens of milliseconds in a busy import.
  const immediate = (globalThis as { setImmediate?: (cb: () => void) => unknown }).setImmediate;
  if (typeof immediate === 'function') return new Promise((resolve) => void immediate(resolve));
  // A message round-trip is not clamped like nested timeouts are.
  if (typeof MessageChannel !== 'undefined') {
    return new Promise((resolve) => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => {
        ch.port1.close();
        resolve();
      };
      ch.port2.postMessage(null);
    });
  }
  return new Promise((resolve) => setTimeout(resolve, 0));
}

export interface SliceOptions {
  /** Longest stretch of work between two turns of the page, in milliseconds. */
  budgetMs?: number;
  yieldToPage?: YieldFn;
  now?: () => number;
}

export class Slicer {
  readonly budgetMs: number;
  private readonly yieldFn: YieldFn;
  private readonly now: () => number;
  private sliceStart: number;
  /** Longest stretch seen between two turns (for the benchmark and the bulk pass's report). */
  longestSliceMs = 0;

  constructor(opts: SliceOptions = {}) {
    this.budgetMs = opts.budgetMs ?? 12;
    this.yieldFn = opts.yieldToPage ?? defaultYield;
    this.now = opts.now ?? (() => performance.now());
    this.sliceStart = this.now();
  }

  /** Gives the page its turn when the current slice has used its budget. */
  async checkpoint(): Promise<void> {
    const t = this.now();
    const used = t - this.sliceStart;
    if (used > this.longestSliceMs) this.longestSliceMs = used;
    if (used < this.budgetMs) return;
    await this.yieldFn();
    this.sliceStart = this.now();
  }

  /** Restarts the slice after the caller awaited something else (a command). */
  resume(): void {
    this.sliceStart = this.now();
  }

  /** Runs the steps through; an aborted signal stops them at the next step. */
  async drive<T>(steps: Generator<void, T>, signal?: AbortSignal): Promise<T> {
    for (;;) {
      signal?.throwIfAborted();
      const r = steps.next();
      if (r.done) return r.value;
      await this.checkpoint();
    }
  }
}
