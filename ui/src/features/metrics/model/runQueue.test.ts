import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SessionRunQueue } from './runQueue';

/** Runs that end when the test says so, recording what ran and whether it was aborted. */
function controlledRuns() {
  const calls: Array<{ id: string; signal: AbortSignal; finish: () => void; fail: (e: unknown) => void }> = [];
  let live = 0;
  let maxLive = 0;
  const run = (id: string, signal: AbortSignal) =>
    new Promise<void>((resolve, reject) => {
      live++;
      maxLive = Math.max(maxLive, live);
      const end = (f: () => void) => () => {
        live--;
        f();
      };
      calls.push({ id, signal, finish: end(resolve), fail: (e) => end(() => reject(e))() });
    });
  return { calls, run, maxLive: () => maxLive };
}

const turn = () => new Promise<void>((r) => setTimeout(r, 0));
/** Finishes the runs as they come until the queue is idle. */
async function finishAll(q: SessionRunQueue, calls: ReturnType<typeof controlledRuns>['calls']) {
  for (let i = 0; q.running !== undefined || q.queued().length > 0; ) {
    if (calls.length > i) calls[i++].finish();
    await turn();
  }
  await q.whenIdle();
}

let err: ReturnType<typeof vi.spyOn>;
let warn: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  err = vi.spyOn(console, 'error').mockImplementation(() => {});
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('session run queue', () => {
  it('runs one session at a time in the order queued, giving the page a turn between runs', async () => {
    const { calls, run, maxLive } = controlledRuns();
    const pause = vi.fn(turn);
    const q = new SessionRunQueue(run, { pause });
    for (const id of ['c', 'a', 'b']) q.enqueue(id);
    await turn();
    expect(calls.map((c) => c.id)).toEqual(['c']);
    await finishAll(q, calls);
    expect(calls.map((c) => c.id)).toEqual(['c', 'a', 'b']);
    expect(maxLive()).toBe(1);
    expect(pause).toHaveBeenCalledTimes(2);
  });

  it('queues a session once; one queued while it runs runs once more after the others', async () => {
    const { calls, run } = controlledRuns();
    const q = new SessionRunQueue(run);
    q.enqueue('a');
    q.enqueue('b');
    q.enqueue('b');
    q.enqueue('a'); // a is running: once more, after b
    q.enqueue('a');
    expect(q.queued()).toEqual(['b']);
    await finishAll(q, calls);
    expect(calls.map((c) => c.id)).toEqual(['a', 'b', 'a']);
  });

  it('holds at most its capacity and refuses the rest', async () => {
    const { calls, run } = controlledRuns();
    const q = new SessionRunQueue(run, { capacity: 3 });
    const taken = ['r', 's1', 's2', 's3', 's4', 's5'].map((id) => q.enqueue(id));
    // r starts at once and leaves the waiting list, so three more fit.
    expect(taken).toEqual([true, true, true, true, false, false]);
    expect(q.queued()).toEqual(['s1', 's2', 's3']);
    expect(warn).toHaveBeenCalledTimes(1);
    await finishAll(q, calls);
    expect(calls.map((c) => c.id)).toEqual(['r', 's1', 's2', 's3']);
  });

  it('a failing or throwing session is logged and the queue goes on', async () => {
    const ran: string[] = [];
    const q = new SessionRunQueue(async (id) => {
      ran.push(id);
      if (id === 'bad') throw new Error('boom');
      if (id === 'worse') return Promise.reject('no');
    });
    for (const id of ['a', 'bad', 'worse', 'b']) q.enqueue(id);
    await q.whenIdle();
    expect(ran).toEqual(['a', 'bad', 'worse', 'b']);
    expect(err).toHaveBeenCalledTimes(2);
  });

  it('cancel drops a waiting session and aborts a running one; clear and dispose drop everything', async () => {
    const { calls, run } = controlledRuns();
    const q = new SessionRunQueue(run);
    for (const id of ['a', 'b', 'c', 'd']) q.enqueue(id);
    q.cancel('c');
    q.cancel('a');
    expect(calls[0].signal.aborted).toBe(true);
    expect(q.queued()).toEqual(['b', 'd']);
    calls[0].fail(new DOMException('aborted', 'AbortError'));
    await turn();
    await turn();
    expect(calls.map((c) => c.id)).toEqual(['a', 'b']);
    expect(err).not.toHaveBeenCalled(); // an aborted run is no failure
    q.clear();
    expect(calls[1].signal.aborted).toBe(true);
    expect(q.queued()).toEqual([]);
    calls[1].finish();
    await q.whenIdle();
    q.dispose();
    expect(q.enqueue('e')).toBe(false);
    await turn();
    expect(calls.map((c) => c.id)).toEqual(['a', 'b']);
  });
});
