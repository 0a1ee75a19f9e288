import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { QuietPeriodScheduler } from './scheduler';

/** A run per call that ends only when the test says so. */
function controlledRuns() {
  const calls: Array<{ id: string; at: number; finish: () => void }> = [];
  const run = (id: string) =>
    new Promise<void>((resolve) => calls.push({ id, at: Date.now(), finish: resolve }));
  return { calls, run };
}

beforeEach(() => {
  // The waits run on performance.now(): it is faked with the timers.
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'performance'] });
  vi.setSystemTime(0);
});
afterEach(() => vi.useRealTimers());

describe('quiet period scheduler', () => {
  it('waits its quiet period whatever the wall clock does meanwhile', async () => {
    for (const step of [-3_600_000, 3_600_000]) {
      const { calls, run } = controlledRuns();
      const s = new QuietPeriodScheduler(run, 10);
      s.notify('a');
      vi.setSystemTime(Date.now() + step);
      await vi.advanceTimersByTimeAsync(9999);
      expect(calls, `step ${step}`).toEqual([]);
      await vi.advanceTimersByTimeAsync(1);
      expect(calls.map((c) => c.id), `step ${step}`).toEqual(['a']);
      s.dispose();
    }
  });

  it('runs a session once, one quiet period after its last change', async () => {
    const { calls, run } = controlledRuns();
    const s = new QuietPeriodScheduler(run, 10);
    for (let i = 0; i < 5; i++) {
      s.notify('a');
      await vi.advanceTimersByTimeAsync(2000);
    }
    await vi.advanceTimersByTimeAsync(8000);
    expect(calls.map((c) => [c.id, c.at])).toEqual([['a', 18000]]);
    expect(s.pendingSessions()).toEqual([]);
  });

  it('each session has its own quiet period', async () => {
    const { calls, run } = controlledRuns();
    const s = new QuietPeriodScheduler(run, 10);
    s.notify('a');
    await vi.advanceTimersByTimeAsync(3000);
    s.notify('b');
    await vi.advanceTimersByTimeAsync(7000);
    calls[0].finish();
    await vi.advanceTimersByTimeAsync(3000);
    expect(calls.map((c) => [c.id, c.at])).toEqual([['a', 10000], ['b', 13000]]);
  });

  it('sessions due together run one at a time, in the order they changed, on one timer', async () => {
    const set = vi.fn((fn: () => void, ms: number) => setTimeout(fn, ms));
    const { calls, run } = controlledRuns();
    const s = new QuietPeriodScheduler(run, 1, { set, clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) });
    const ids = Array.from({ length: 500 }, (_, i) => `s${i}`);
    for (const id of ids) s.notify(id);
    await vi.advanceTimersByTimeAsync(1000);
    expect(set).toHaveBeenCalledTimes(1);
    expect(calls.map((c) => c.id)).toEqual(['s0']);
    expect(s.queue.queued()).toHaveLength(499);
    for (let i = 0; i < ids.length; i++) {
      expect(calls).toHaveLength(i + 1);
      calls[i].finish();
      await vi.advanceTimersByTimeAsync(0);
    }
    expect(calls.map((c) => c.id)).toEqual(ids);
    await s.whenIdle();
  });

  it('a change during a run whose quiet period ends after the run runs once more on its own timer', async () => {
    const { calls, run } = controlledRuns();
    const s = new QuietPeriodScheduler(run, 10);
    s.notify('a');
    await vi.advanceTimersByTimeAsync(10000);
    s.notify('a'); // at 10 s
    await vi.advanceTimersByTimeAsync(4000);
    calls[0].finish(); // at 14 s, before the new quiet period ends
    await vi.advanceTimersByTimeAsync(6000);
    expect(calls.map((c) => c.at)).toEqual([10000, 20000]);
  });

  it('a change during a run is never lost', async () => {
    const { calls, run } = controlledRuns();
    const s = new QuietPeriodScheduler(run, 10);
    s.notify('a');
    await vi.advanceTimersByTimeAsync(10000);
    expect(calls).toHaveLength(1);
    s.notify('a');
    await vi.advanceTimersByTimeAsync(10000); // fires at 20 s, the first run still going
    expect(calls).toHaveLength(1);
    expect(s.pendingSessions()).toEqual([]);
    calls[0].finish();
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toHaveLength(2);
    // Without a further change nothing more runs.
    calls[1].finish();
    await vi.advanceTimersByTimeAsync(60000);
    expect(calls).toHaveLength(2);
  });

  it.each([0, undefined, null, -5, Number.NaN])('a quiet period of %s means 10 s', (q) => {
    expect(new QuietPeriodScheduler(async () => {}, q).quietMs).toBe(10000);
  });

  it('a new quiet period re-arms the waiting sessions from now', async () => {
    const { calls, run } = controlledRuns();
    const s = new QuietPeriodScheduler(run, 10);
    s.notify('a');
    await vi.advanceTimersByTimeAsync(3000);
    s.setQuietPeriod(5);
    await vi.advanceTimersByTimeAsync(4999);
    expect(calls).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.map((c) => c.at)).toEqual([8000]);
  });

  it('dispose drops the waits, lets a run finish and starts nothing after', async () => {
    const { calls, run } = controlledRuns();
    const s = new QuietPeriodScheduler(run, 1);
    s.notify('a');
    await vi.advanceTimersByTimeAsync(1000);
    s.notify('a');
    s.notify('b');
    s.dispose();
    s.notify('c');
    calls[0].finish();
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls.map((c) => c.id)).toEqual(['a']);
    await s.whenIdle();
  });

  it('a failing run is logged and does not stop later runs', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    let n = 0;
    const s = new QuietPeriodScheduler(async () => {
      n++;
      throw new Error('boom');
    }, 1);
    s.notify('a');
    await vi.advanceTimersByTimeAsync(1000);
    s.notify('a');
    await vi.advanceTimersByTimeAsync(1000);
    expect(n).toBe(2);
    expect(err).toHaveBeenCalled();
    err.mockRestore();
  });
});
