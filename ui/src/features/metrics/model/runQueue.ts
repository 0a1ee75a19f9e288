// The one queue every core-metrics run goes through: sessions due at once
// (a history scan makes thousands) run one after the other, the page getting
// its turn between runs, instead of all at once.

export type PageTurn = () => Promise<void>;

export interface RunQueueOptions {
  /** Most sessions waiting at once; past it a session is refused and stays pending. */
  capacity?: number;
  /** Awaited between two runs so a burst never holds the page. */
  pause?: PageTurn;
}

export const DEFAULT_QUEUE_CAPACITY = 20_000;

const macrotask: PageTurn = () => new Promise((resolve) => setTimeout(resolve, 0));

/**
 * Runs sessions one at a time in the order they were queued. A session is
 * queued at most once; one queued while it runs runs once more after. A
 * failing run is logged and the queue goes on. `cancel` and `clear` drop
 * waiting sessions and abort the run under way through its signal.
 */
export class SessionRunQueue {
  private readonly waiting = new Set<string>();
  private readonly again = new Set<string>();
  private current: { id: string; abort: AbortController } | undefined;
  private draining = false;
  private disposed = false;
  private readonly idleWaiters: Array<() => void> = [];
  readonly capacity: number;
  private readonly pause: PageTurn;
  /** Sessions refused because the queue was full (logged once per burst). */
  refused = 0;

  constructor(
    private readonly run: (sessionId: string, signal: AbortSignal) => Promise<void>,
    opts: RunQueueOptions = {},
  ) {
    this.capacity = Math.max(1, opts.capacity ?? DEFAULT_QUEUE_CAPACITY);
    this.pause = opts.pause ?? macrotask;
  }

  /** False when the session was refused (queue full or disposed). */
  enqueue(sessionId: string): boolean {
    if (this.disposed || !sessionId) return false;
    if (this.current?.id === sessionId) {
      this.again.add(sessionId);
      return true;
    }
    if (this.waiting.has(sessionId)) return true;
    if (this.waiting.size >= this.capacity) {
      if (this.refused++ === 0) console.warn(`Core metrics queue is full (${this.capacity}); later sessions stay pending`);
      return false;
    }
    this.waiting.add(sessionId);
    void this.drain();
    return true;
  }

  /** Drops a waiting session and aborts it if it is running. */
  cancel(sessionId: string): void {
    this.waiting.delete(sessionId);
    this.again.delete(sessionId);
    if (this.current?.id === sessionId) this.current.abort.abort();
  }

  /** Drops every waiting session and aborts the run under way. */
  clear(): void {
    this.waiting.clear();
    this.again.clear();
    this.current?.abort.abort();
  }

  dispose(): void {
    this.disposed = true;
    this.clear();
    this.settle();
  }

  /** The next `n` sessions to run, in order. */
  peek(n: number): string[] {
    const out: string[] = [];
    for (const id of this.waiting) {
      if (out.length >= n) break;
      out.push(id);
    }
    return out;
  }
  queued(): string[] {
    return [...this.waiting];
  }
  get running(): string | undefined {
    return this.current?.id;
  }

  /** Resolves once nothing waits or runs. */
  whenIdle(): Promise<void> {
    if (!this.draining && this.waiting.size === 0) return Promise.resolve();
    return new Promise((resolve) => this.idleWaiters.push(resolve));
  }

  private async drain(): Promise<void> {
    if (this.draining) return;
    this.draining = true;
    try {
      for (;;) {
        const next = this.waiting.values().next();
        if (next.done || this.disposed) break;
        const id = next.value;
        this.waiting.delete(id);
        const abort = new AbortController();
        this.current = { id, abort };
        try {
          await this.run(id, abort.signal);
        } catch (e) {
          if (!abort.signal.aborted) console.error(`Failed to process session ${id}:`, e);
        }
        this.current = undefined;
        if (this.again.delete(id) && !this.disposed) this.waiting.add(id);
        if (this.waiting.size === 0) break;
        await this.pause();
      }
    } finally {
      this.current = undefined;
      this.draining = false;
      this.refused = 0;
      this.settle();
    }
  }

  private settle(): void {
    if (this.draining || (this.waiting.size !== 0 && !this.disposed)) return;
    for (const w of this.idleWaiters.splice(0)) w();
  }
}
