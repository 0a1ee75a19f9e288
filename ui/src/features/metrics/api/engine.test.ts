// The engine's workers and the listener's runner on them, with fake workers
// that answer as the real one does, and a fake native side.
import fs from 'node:fs';
import { gzipSync } from 'node:zlib';
import path from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../../lib/bridge';
import { MetricsRunner } from './coreMetricsListener';
import { EnginePool, IDLE_MS, LARGE_IDLE_MS, LARGE_TEXT_CHARS, MAX_IN_FLIGHT, poolSize, type EngineWorker } from './enginePool';
import { answerEngineMessage, type EngineRequest } from './engineProtocol';
import { sessionRunRowsSql } from './sessionMetricsSql';

const CODEX = fs.readFileSync(path.join(__dirname, '../../transcripts/model/fixtures/codex.jsonl'), 'utf8');
const PACKED = gzipSync(Buffer.from(CODEX, 'utf8'), { level: 1 }).toString('base64');
// The fake native side answers as get_session_content does, packed when asked.
const contentOf = (args: Record<string, unknown>) => (args.encoding === 'gzip-base64' ? PACKED : CODEX);
const context = (sessionId: string) => ({ sessionId, tenantId: 'local', userId: 'local', provider: 'codex' });

class FakeWorker implements EngineWorker {
  onmessage: ((e: MessageEvent<unknown>) => void) | null = null;
  onerror: ((e: Event) => void) | null = null;
  got: EngineRequest[] = [];
  terminated = false;
  constructor(private readonly answers = true) {}
  postMessage(m: EngineRequest): void {
    this.got.push(m);
    const copy = structuredClone(m);
    if (this.answers) setTimeout(async () => this.reply(await answerEngineMessage(copy)));
  }
  reply(data: unknown): void {
    this.onmessage?.({ data } as MessageEvent<unknown>);
  }
  crash(): void {
    this.onerror?.(new Event('error'));
  }
  terminate(): void {
    this.terminated = true;
  }
}

function poolOf(workers: FakeWorker[]): EnginePool {
  let i = 0;
  return new EnginePool(workers.length, () => workers[i++]);
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  setTransport(null);
  vi.restoreAllMocks();
});

describe('EnginePool', () => {
  it('spreads the work over the least busy workers and gives each caller its own answer', async () => {
    const workers = [new FakeWorker(), new FakeWorker(), new FakeWorker()];
    const pool = poolOf(workers);
    const outcomes = await Promise.all(['a', 'b', 'c', 'd'].map((id) => pool.compute('codex', CODEX, context(id))));
    expect(workers.map((w) => w.got.length)).toEqual([2, 1, 1]);
    // One at a time, every worker idle each time: they take turns instead of the first taking all.
    for (const id of ['s1', 's2', 's3']) await pool.compute('codex', CODEX, context(id));
    expect(workers.map((w) => w.got.length)).toEqual([3, 2, 2]);
    for (const o of outcomes) expect(o.messages).toBeGreaterThan(0);
    expect(outcomes[3].results).toEqual(outcomes[0].results.map((r) => ({ ...r, processingTime: expect.any(Number), metadata: { ...r.metadata, processingTime: expect.any(Number) } })));
    await expect(pool.compute('claude', CODEX, context('e'))).rejects.toThrow('No processor found for provider: claude');
    expect(pool.usable).toBe(true);
  });

  it('ignores replies it did not ask for and refuses work past its bound', async () => {
    const w = new FakeWorker(false);
    const pool = poolOf([w]);
    const first = pool.compute('codex', CODEX, context('a'));
    for (const junk of [null, 'x', { id: 999, ok: true, outcome: { results: [], messages: 1 } }, { ok: true }]) w.reply(junk);
    w.reply({ id: w.got[0].id, ok: true, outcome: { results: 'not a list', messages: 1 } });
    await expect(first).rejects.toThrow('Invalid reply from the metrics worker');
    const held = Array.from({ length: MAX_IN_FLIGHT }, (_, i) => pool.compute('codex', CODEX, context(`s${i}`)));
    await expect(pool.compute('codex', CODEX, context('over'))).rejects.toThrow('Too many metrics computations waiting');
    w.reply({ id: w.got[1].id, ok: true, outcome: { results: [], messages: 0 } });
    await expect(held[0]).resolves.toEqual({ results: [], messages: 0 });
    pool.dispose();
    expect((await Promise.allSettled(held.slice(1))).map((r) => r.status)).toEqual(Array(MAX_IN_FLIGHT - 1).fill('rejected'));
    expect(w.terminated).toBe(true);
  });

  it('a worker that fails fails what every worker held and the pool takes no more', async () => {
    const workers = [new FakeWorker(false), new FakeWorker(false)];
    const pool = poolOf(workers);
    const held = [pool.compute('codex', CODEX, context('a')), pool.compute('codex', CODEX, context('b'))];
    workers[1].crash();
    for (const h of held) await expect(h).rejects.toThrow('The metrics worker failed');
    expect(pool.usable).toBe(false);
    expect(workers.every((w) => w.terminated)).toBe(true);
    await expect(pool.compute('codex', CODEX, context('c'))).rejects.toThrow('not available');
  });

  it('answers a packed transcript as its text, and a malformed one with an error', async () => {
    const plain = await answerEngineMessage({ id: 1, provider: 'codex', text: CODEX, context: context('a') });
    const packed = await answerEngineMessage({ id: 1, provider: 'codex', packed: PACKED, context: context('a') });
    expect(packed && packed.ok && packed.outcome.messages).toBe(plain && plain.ok && plain.outcome.messages);
    expect(await answerEngineMessage({ id: 2, provider: 'codex', packed: 'bm90IGd6aXA=', context: context('b') })).toMatchObject({ id: 2, ok: false });
    expect(await answerEngineMessage({ id: 3, provider: 'codex', packed: PACKED, text: CODEX, context: context('c') })).toEqual({ id: 3, ok: false, error: 'Invalid metrics request' });
  });

  it.each([
    [undefined, 1],
    [1, 1],
    [2, 1],
    [3, 2],
    [4, 2],
    [64, 2],
  ])('with %s cores runs %s workers', (cores, n) => {
    expect(poolSize(cores)).toBe(n);
  });
});

describe('EnginePool retiring its workers', () => {
  const LARGE = 'x'.repeat(LARGE_TEXT_CHARS);
  const outcome = (messages: number) => ({ results: [], messages });
  // A pool whose workers answer only when told, made again as it asks.
  function retiringPool(size: number, create: () => FakeWorker = () => new FakeWorker(false)) {
    const made: FakeWorker[] = [];
    const pool = new EnginePool(size, () => {
      const w = create();
      made.push(w);
      return w;
    });
    const answer = (w: FakeWorker, messages = 1) => w.reply({ id: w.got.at(-1)!.id, ok: true, outcome: outcome(messages) });
    return { pool, made, answer };
  }

  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    ['a large text', LARGE, LARGE_IDLE_MS],
    ['a large packed text', { packed: 'x'.repeat(Math.ceil(LARGE_TEXT_CHARS / 3)) }, LARGE_IDLE_MS],
    ['a short text', CODEX, IDLE_MS],
  ])('a worker that computed %s ends once idle that long, and the next computation gets a fresh one', async (_, content, idleMs) => {
    const { pool, made, answer } = retiringPool(1);
    const first = pool.compute('codex', content, context('a'));
    // Busy past every idle time: never ended while it holds a computation.
    await vi.advanceTimersByTimeAsync(2 * IDLE_MS);
    expect(made[0].terminated).toBe(false);
    answer(made[0], 7);
    await expect(first).resolves.toEqual(outcome(7));
    await vi.advanceTimersByTimeAsync(idleMs - 1);
    expect(made[0].terminated).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(made[0].terminated).toBe(true);
    expect(made).toHaveLength(1);
    const second = pool.compute('codex', CODEX, context('b'));
    expect(made).toHaveLength(2);
    expect(made[0].got).toHaveLength(1);
    expect(made[1].got.map((r) => r.context.sessionId)).toEqual(['b']);
    answer(made[1], 2);
    await expect(second).resolves.toEqual(outcome(2));
    expect(pool.usable).toBe(true);
  });

  it('a computation that comes while a worker waits to end keeps it, and it ends only once idle again', async () => {
    const { pool, made, answer } = retiringPool(1);
    const first = pool.compute('codex', LARGE, context('a'));
    answer(made[0]);
    await first;
    await vi.advanceTimersByTimeAsync(LARGE_IDLE_MS - 1);
    const second = pool.compute('codex', CODEX, context('b'));
    await vi.advanceTimersByTimeAsync(2 * IDLE_MS);
    expect(made).toHaveLength(1);
    expect(made[0].terminated).toBe(false);
    answer(made[0], 3);
    await expect(second).resolves.toEqual(outcome(3));
    // It still holds the large one's room.
    await vi.advanceTimersByTimeAsync(LARGE_IDLE_MS);
    expect(made[0].terminated).toBe(true);
  });

  it('nothing is lost or answered twice across a retirement, and the spread goes on over fresh workers', async () => {
    const { pool, made, answer } = retiringPool(2);
    const a = pool.compute('codex', LARGE, context('a'));
    const b = pool.compute('codex', CODEX, context('b'));
    answer(made[0], 1);
    await a;
    await vi.advanceTimersByTimeAsync(LARGE_IDLE_MS);
    expect(made.map((w) => w.terminated)).toEqual([true, false]);
    // The busy one is not the least busy: the work goes to a fresh worker in the ended one's place.
    const c = pool.compute('codex', CODEX, context('c'));
    expect(made).toHaveLength(3);
    expect(made[2].got.map((r) => r.context.sessionId)).toEqual(['c']);
    // A reply the ended worker still sends is not taken, even with the id of work under way.
    made[0].reply({ id: made[2].got[0].id, ok: true, outcome: outcome(99) });
    made[0].reply({ id: made[1].got[0].id, ok: true, outcome: outcome(99) });
    answer(made[2], 3);
    answer(made[1], 2);
    const settled = await Promise.all([b, c]);
    expect(settled).toEqual([outcome(2), outcome(3)]);
    // Answered once: a repeated reply finds nothing waiting and the bound is whole again.
    answer(made[2], 98);
    const held = Array.from({ length: MAX_IN_FLIGHT }, (_, i) => pool.compute('codex', CODEX, context(`s${i}`)));
    await expect(pool.compute('codex', CODEX, context('over'))).rejects.toThrow('Too many metrics computations waiting');
    pool.dispose();
    await Promise.allSettled(held);
  });

  it.each([
    ['crashes', (w: FakeWorker) => w.crash()],
    ['cannot be made', undefined],
  ])('a worker made again that %s fails what the pool held and the pool takes no more', async (_, breakIt) => {
    let fresh = 0;
    const { pool, made, answer } = retiringPool(2, () => {
      if (++fresh > 2 && !breakIt) throw new Error('no workers here');
      return new FakeWorker(false);
    });
    const a = pool.compute('codex', LARGE, context('a'));
    const held = pool.compute('codex', CODEX, context('b'));
    answer(made[0]);
    await a;
    await vi.advanceTimersByTimeAsync(LARGE_IDLE_MS);
    const c = pool.compute('codex', CODEX, context('c'));
    if (breakIt) {
      expect(made).toHaveLength(3);
      breakIt(made[2]);
      await expect(c).rejects.toThrow('The metrics worker failed');
    } else {
      await expect(c).rejects.toThrow('no workers here');
    }
    await expect(held).rejects.toThrow('The metrics worker failed');
    expect(pool.usable).toBe(false);
    expect(made.every((w) => w.terminated)).toBe(true);
    await expect(pool.compute('codex', CODEX, context('d'))).rejects.toThrow('not available');
  });
});

describe('MetricsRunner with workers', () => {
  type Call = { cmd: string; args: Record<string, unknown> };
  let calls: Call[];
  const IDS = Array.from({ length: 20 }, (_, i) => `s${i}`);

  beforeEach(() => {
    calls = [];
    setTransport(async (m) => {
      const c = JSON.parse(m) as Call;
      calls.push(c);
      let value: unknown = [];
      if (c.cmd === 'get_session_content') value = contentOf(c.args);
      else if (String(c.args.sql).startsWith('SELECT provider')) {
        // One session is not recorded: it is skipped, the others go on.
        value = (c.args.params as string[]).filter((id) => id !== 's5').map((id) => ({ provider: 'codex', file_path: `/f/${id}`, session_id: id, core_metrics_status: 'pending' }));
      }
      return JSON.stringify({ ok: true, value });
    });
  });

  async function runAll(pool: EnginePool, ids = IDS, lookahead = 6) {
    const queue = [...ids];
    const views: string[] = [];
    const runner = new MetricsRunner({ session: (id) => views.push(id) }, undefined, (n) => queue.slice(0, n), lookahead, pool);
    while (queue.length) await runner.run(queue.shift()!);
    await runner.flushed();
    return views;
  }

  it('reads the rows of the sessions due next together, computes in the workers and writes every row', async () => {
    const workers = [new FakeWorker(), new FakeWorker()];
    const views = await runAll(poolOf(workers));
    const reads = calls.filter((c) => String(c.args.sql).startsWith('SELECT provider'));
    expect(reads.map((c) => c.args.sql)).toEqual([sessionRunRowsSql(16), sessionRunRowsSql(4)]);
    expect(reads.flatMap((c) => c.args.params as string[])).toEqual(IDS);
    const expected = IDS.filter((id) => id !== 's5');
    const contents = calls.filter((c) => c.cmd === 'get_session_content');
    expect(contents.map((c) => c.args.sessionId)).toEqual(expected);
    // The page never holds a transcript: each goes packed to a worker, which unpacks it.
    expect(contents.every((c) => c.args.encoding === 'gzip-base64')).toBe(true);
    const got = workers.flatMap((w) => w.got);
    expect(got.every((r) => r.text === undefined && r.packed === PACKED)).toBe(true);
    expect(got.map((r) => r.context.sessionId).sort()).toEqual([...expected].sort());
    expect(views).toEqual(expected);
    const inserted = calls.filter((c) => String(c.args.sql).startsWith('INSERT OR REPLACE INTO session_metrics'));
    expect(inserted.flatMap((c) => (c.args.params as unknown[]).filter((v) => typeof v === 'string' && /^s\d+$/.test(v)))).toEqual(expected);
  });

  it('reads rows a batch at a time also when more sessions are asked for ahead than a batch holds', async () => {
    const ids = Array.from({ length: 100 }, (_, i) => `s${i}`);
    const views = await runAll(poolOf([new FakeWorker(), new FakeWorker()]), ids, 32);
    expect(views).toHaveLength(99);
    const reads = calls.filter((c) => String(c.args.sql).startsWith('SELECT provider'));
    expect(reads.length).toBeLessThanOrEqual(Math.ceil(ids.length / 16) + 1);
    expect(new Set(reads.flatMap((c) => c.args.params as string[]))).toEqual(new Set(ids));
  });

  it('goes on computing while a write is slow, and writes the rows in order once it ends', async () => {
    let release: () => void = () => {};
    const held = new Promise<void>((r) => (release = r));
    setTransport(async (m) => {
      const c = JSON.parse(m) as Call;
      calls.push(c);
      if (String(c.args.sql).startsWith('INSERT OR REPLACE INTO session_metrics')) await held;
      let value: unknown = [];
      if (c.cmd === 'get_session_content') value = contentOf(c.args);
      else if (String(c.args.sql).startsWith('SELECT provider'))
        value = (c.args.params as string[]).map((id) => ({ provider: 'codex', file_path: `/f/${id}`, session_id: id, core_metrics_status: 'pending' }));
      return JSON.stringify({ ok: true, value });
    });
    const queue = [...IDS];
    const views: string[] = [];
    const runner = new MetricsRunner({ session: (id) => views.push(id) }, undefined, (n) => queue.slice(0, n), 6, poolOf([new FakeWorker(), new FakeWorker()]));
    // Every run ends though the first write has not: far fewer rows wait than the bound.
    while (queue.length) await runner.run(queue.shift()!);
    expect(views).toEqual([]);
    release();
    await runner.flushed();
    expect(views).toEqual(IDS);
    const inserted = calls.filter((c) => String(c.args.sql).startsWith('INSERT OR REPLACE INTO session_metrics'));
    expect(inserted.flatMap((c) => (c.args.params as unknown[]).filter((v) => typeof v === 'string' && /^s\d+$/.test(v)))).toEqual(IDS);
  });

  it('computes on the page once the workers have failed, losing no session', async () => {
    const workers = [new FakeWorker(false)];
    const pool = poolOf(workers);
    const done = runAll(pool);
    await vi.waitFor(() => expect(workers[0].got.length).toBeGreaterThan(0));
    workers[0].crash();
    expect(await done).toEqual(IDS.filter((id) => id !== 's5'));
  });
});
