import { QueryClient, QueryObserver } from '@tanstack/react-query';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { oneReadAtATime } from './sessionDetail';

// A shown transcript whose reads the test ends by hand: each read returns the
// version of the file at its start.
function shownTranscript() {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  let version = 0;
  let open = 0;
  let mostOpen = 0;
  const ends: Array<() => void> = [];
  const observer = new QueryObserver(client, {
    queryKey: ['session-content', 's1', 'claude-code', '/f.jsonl'],
    queryFn: () => {
      const seen = version;
      open++;
      mostOpen = Math.max(mostOpen, open);
      return new Promise<number>((resolve) => ends.push(() => { open--; resolve(seen); }));
    },
    staleTime: Infinity,
  });
  const unsubscribe = observer.subscribe(() => {});
  const settle = async () => {
    // Ends the reads one by one until none is left, as the bridge answers them.
    for (let i = 0; i < 100; i++) {
      await new Promise((r) => setTimeout(r, 0));
      const end = ends.shift();
      if (!end) {
        if (client.isFetching() === 0) return;
        continue;
      }
      end();
    }
    throw new Error('reads never settled');
  };
  return {
    client,
    write: () => version++,
    shown: () => observer.getCurrentResult().data,
    mostOpen: () => mostOpen,
    settle,
    unsubscribe,
    version: () => version,
  };
}

describe('oneReadAtATime', () => {
  let t: ReturnType<typeof shownTranscript> | undefined;
  afterEach(() => t?.unsubscribe());

  it.each([
    ['during the first read', 0],
    ['after the first read is shown', 1],
  ])('changes that come %s are read one read at a time, the last one always read', async (_, settledFirst) => {
    t = shownTranscript();
    const changed = oneReadAtATime(t.client, ['session-content', 's1'], () => 0);
    if (settledFirst) await t.settle();
    // A live session written many times while its text is on its way.
    for (let i = 0; i < 5; i++) {
      t.write();
      changed();
    }
    await t.settle();
    expect(t.mostOpen()).toBe(1);
    expect(t.shown()).toBe(t.version());
  });

  it('a change soon after a read waits out the gap, then one read takes every change made meanwhile', async () => {
    t = shownTranscript();
    const waits: Array<{ fn: () => void; ms: number }> = [];
    const changed = oneReadAtATime(t.client, ['session-content', 's1'], () => 1000, (fn, ms) => waits.push({ fn, ms }));
    await t.settle();
    t.write();
    changed();
    await t.settle();
    expect(t.shown()).toBe(t.version());
    for (let i = 0; i < 3; i++) {
      t.write();
      changed();
    }
    await new Promise((r) => setTimeout(r, 0));
    expect(t.client.isFetching()).toBe(0);
    expect(waits.map((w) => w.ms > 0 && w.ms <= 1000)).toEqual([true]);
    waits[0].fn();
    await t.settle();
    expect(t.shown()).toBe(t.version());
    expect(waits).toHaveLength(1);
    expect(t.mostOpen()).toBe(1);
  });

  it.each([
    ['a short transcript is read again a second after its last read', 40, 1000],
    ['a long one waits ten times its last read', 400, 4000],
  ])('by default %s', async (_, readMs, gap) => {
    vi.useFakeTimers({ toFake: ['performance'] });
    try {
      t = shownTranscript();
      const waits: number[] = [];
      const changed = oneReadAtATime(t.client, ['session-content', 's1'], undefined, (_fn, ms) => waits.push(ms));
      await t.settle();
      t.write();
      changed();
      vi.advanceTimersByTime(readMs);
      await t.settle();
      t.write();
      changed();
      expect(waits).toEqual([gap]);
    } finally {
      vi.useRealTimers();
    }
  });
});
