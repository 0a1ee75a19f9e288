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
  /** None while retired: made again for the next computation. */
  worker: EngineWorker | undefined;
  waiting: Map<number, { resolve: (o: EngineOutcome) => void; reject: (e: unknown) => void }>;
  /** It computed a large transcript since it was made. */
  large: boolean;
  retire: ReturnType<typeof setTimeout> | undefined;
}

// More computations than this waiting at once are refused: the listener keeps only a few ahead.
export const MAX_IN_FLIGHT = 64;

// A worker's heap keeps the room its largest computation took (a 24 MiB
// transcript's text and parse: hundreds of MiB) for as long as the worker
// lives; only ending the worker gives it back. So a worker that computed a
// text this long goes once idle for LARGE_IDLE_MS, and any other once idle
// for IDLE_MS; the next computation makes a fresh one (tens of ms).
export const LARGE_TEXT_CHARS = 4 * 1024 * 1024;
export const LARGE_IDLE_MS = 2_000;
export const IDLE_MS = 60_000;
// A packed transcript (gzip in Base64) stands for about three times its length of text.
const PACKED_RATIO = 3;
const textLength = (content: EngineContent) => (typeof content === 'string' ? content.length : content.packed.length * PACKED_RATIO);

/**
 * A fixed set of workers, each ended once idle (sooner after a large
 * transcript) and made again when next needed. A worker that fails (its
 * script refused or crashed) fails what it held and the pool stops taking
 * work, so callers fall back to computing on the page.
 */
export class EnginePool {
  private readonly slots: Slot[] = [];
  private nextId = 1;
  private inFlight = 0;
  private turn = 0;
  private broken = false;

  constructor(
    size: number,
    private readonly create: () => EngineWorker,
  ) {
    // Made at once, so a host without workers is found here and not at the first session.
    for (let i = 0; i < Math.max(1, size); i++) {
      const slot: Slot = { worker: undefined, waiting: new Map(), large: false, retire: undefined };
      this.slots.push(slot);
      this.start(slot);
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
      if (slot.retire !== undefined) clearTimeout(slot.retire);
      slot.retire = undefined;
      let worker: EngineWorker;
      try {
        worker = slot.worker ?? this.start(slot);
      } catch (e) {
        this.fail(new Error('The metrics worker failed'));
        reject(e);
        return;
      }
      slot.waiting.set(id, { resolve, reject });
      this.inFlight++;
      if (textLength(content) >= LARGE_TEXT_CHARS) slot.large = true;
      try {
        worker.postMessage(
          typeof content === 'string' ? { id, provider, text: content, context } : { id, provider, packed: content.packed, context },
        );
      } catch (e) {
        slot.waiting.delete(id);
        this.inFlight--;
        reject(e);
        this.idle(slot);
      }
    });
  }

  /** Ends the workers; what they held is failed. */
  dispose(): void {
    this.fail(new Error('The metrics workers were stopped'));
  }

  private start(slot: Slot): EngineWorker {
    const worker = this.create();
    worker.onmessage = (e) => this.settle(slot, e.data);
    worker.onerror = (e) => {
      e.preventDefault?.();
      this.fail(new Error('The metrics worker failed'));
    };
    slot.worker = worker;
    slot.large = false;
    return worker;
  }

  /** Once a worker holds nothing, its retirement is set. */
  private idle(slot: Slot): void {
    if (this.broken || slot.waiting.size > 0 || !slot.worker || slot.retire !== undefined) return;
    slot.retire = setTimeout(() => this.retire(slot), slot.large ? LARGE_IDLE_MS : IDLE_MS);
  }

  private retire(slot: Slot): void {
    slot.retire = undefined;
    const worker = slot.worker;
    if (!worker || slot.waiting.size > 0) return;
    slot.worker = undefined;
    worker.onmessage = null;
    worker.onerror = null;
    worker.terminate();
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
    this.idle(slot);
  }

  private fail(e: Error): void {
    if (this.broken) return;
    this.broken = true;
    for (const s of this.slots) {
      if (s.retire !== undefined) clearTimeout(s.retire);
      s.retire = undefined;
      if (s.worker) {
        s.worker.onmessage = null;
        s.worker.onerror = null;
        s.worker.terminate();
      }
      s.worker = undefined;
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
