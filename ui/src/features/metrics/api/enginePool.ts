// Workers that run the metrics engine so a history import never holds the
// page's thread: each session's computation goes to the least busy worker.
import type { MetricsContext } from '../model/types';
import type { EngineContent, EngineOutcome, EngineReply, EngineRequest } from './engineProtocol';

// The worker's module: in the built interface an entry of the page's own
// build, so that it shares the engine's chunks with the page (vite.config.ts).
declare const __ENGINE_WORKER_URL__: string;
const ENGINE_WORKER_URL = __ENGINE_WORKER_URL__;

/** The part of a Worker the pool uses (tests give a fake). */
export interface EngineWorker {
  postMessage(message: EngineRequest): void;
  onmessage: ((e: MessageEvent<unknown>) => void) | null;
  onerror: ((e: Event) => void) | null;
  terminate(): void;
}

interface Slot {
  worker: EngineWorker;
  waiting: Map<number, { resolve: (o: EngineOutcome) => void; reject: (e: unknown) => void }>;
}

// More computations than this waiting at once are refused: the listener keeps only a few ahead.
export const MAX_IN_FLIGHT = 64;

/**
 * A fixed set of workers. A worker that fails (its script refused or
 * crashed) fails what it held and the pool stops taking work, so callers
 * fall back to computing on the page.
 */
export class EnginePool {
  private readonly slots: Slot[] = [];
  private nextId = 1;
  private inFlight = 0;
  private turn = 0;
  private broken = false;

  constructor(size: number, create: () => EngineWorker) {
    for (let i = 0; i < Math.max(1, size); i++) {
      const slot: Slot = { worker: create(), waiting: new Map() };
      slot.worker.onmessage = (e) => this.settle(slot, e.data);
      slot.worker.onerror = (e) => {
        e.preventDefault?.();
        this.fail(new Error('The metrics worker failed'));
      };
      this.slots.push(slot);
    }
  }

  get usable(): boolean {
    return !this.broken;
  }

  compute(provider: string, content: EngineContent, context: MetricsContext): Promise<EngineOutcome> {
    if (this.broken) return Promise.reject(new Error('The metrics workers are not available'));
    if (this.inFlight >= MAX_IN_FLIGHT) return Promise.reject(new Error('Too many metrics computations waiting'));
    // The least busy; among equals the next in turn, so a queue kept full spreads over every worker.
    const n = this.slots.length;
    let slot = this.slots[this.turn % n];
    for (let k = 1; k < n; k++) {
      const s = this.slots[(this.turn + k) % n];
      if (s.waiting.size < slot.waiting.size) slot = s;
    }
    this.turn = (this.slots.indexOf(slot) + 1) % n;
    const id = this.nextId++;
    return new Promise<EngineOutcome>((resolve, reject) => {
      slot.waiting.set(id, { resolve, reject });
      this.inFlight++;
      try {
        slot.worker.postMessage(
          typeof content === 'string' ? { id, provider, text: content, context } : { id, provider, packed: content.packed, context },
        );
      } catch (e) {
        slot.waiting.delete(id);
        this.inFlight--;
        reject(e);
      }
    });
  }

  /** Ends the workers; what they held is failed. */
  dispose(): void {
    this.fail(new Error('The metrics workers were stopped'));
  }

  private settle(slot: Slot, data: unknown): void {
    const r = data as Partial<EngineReply> | null;
    if (!r || typeof r !== 'object' || typeof r.id !== 'number') return;
    const w = slot.waiting.get(r.id);
    if (!w) return;
    slot.waiting.delete(r.id);
    this.inFlight--;
    if (r.ok === true && r.outcome && Array.isArray(r.outcome.results) && typeof r.outcome.messages === 'number') w.resolve(r.outcome);
    else w.reject(new Error(r.ok === false && typeof r.error === 'string' ? r.error : 'Invalid reply from the metrics worker'));
  }

  private fail(e: Error): void {
    if (this.broken) return;
    this.broken = true;
    for (const s of this.slots) {
      s.worker.onmessage = null;
      s.worker.onerror = null;
      s.worker.terminate();
      for (const w of s.waiting.values()) w.reject(e);
      s.waiting.clear();
    }
    this.inFlight = 0;
  }
}

// Workers enough to keep up with the bridge, leaving cores for the page and
// the native side. Two, not three: each worker is a script engine of its own
// (its own compiled code and heap, its own memory freed and unmapped under
// the page's thread), and on a loaded machine a third one cost the page
// frames and added no speed.
export const poolSize = (cores: number | undefined) => Math.max(1, Math.min(2, (cores ?? 2) - 1));

/** The page's pool, or none where workers are not available (tests, hosts without them). */
export function createEnginePool(): EnginePool | undefined {
  if (typeof Worker === 'undefined') return undefined;
  try {
    return new EnginePool(
      poolSize(typeof navigator !== 'undefined' ? navigator.hardwareConcurrency : undefined),
      () => new Worker(ENGINE_WORKER_URL, { type: 'module', name: 'metrics-engine' }) as unknown as EngineWorker,
    );
  } catch (e) {
    console.warn('Metrics workers are not available; the page computes the metrics:', e);
    return undefined;
  }
}
