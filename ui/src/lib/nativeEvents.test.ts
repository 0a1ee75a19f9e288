// A burst of events handed over in one script (as the window does for a
// history scan) is handled by the views in one pass.
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, render } from '@testing-library/react';
import { createElement } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { useLiveSessionStore, useSessionActivityTracking } from '../stores/liveSessionStore';
import { setTransport } from './bridge';
import { coalesced, throttled, useEventInvalidation } from './nativeEvents';

afterEach(() => {
  setTransport(null);
  vi.restoreAllMocks();
});

/** What the window's batched script does: every event of the burst in one task. */
const burst = (events: Array<[string, unknown]>) => {
  for (const [e, p] of events) window.__korvelDeliver!(e, p);
};

describe('coalesced', () => {
  it('flushes once per burst, with its payloads in order, and again for the next burst', async () => {
    const flushes: number[][] = [];
    const h = coalesced<number>((xs) => flushes.push(xs));
    h(1);
    h(2);
    h(3);
    expect(flushes).toEqual([]);
    await Promise.resolve();
    h(4);
    await Promise.resolve();
    expect(flushes).toEqual([[1, 2, 3], [4]]);
  });
});

describe('throttled', () => {
  afterEach(() => vi.useRealTimers());
  // The throttle runs on performance.now(): it is faked with the timers.
  const fakeTimers = () =>
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date', 'performance'] });

  it('flushes the first burst at once, then at most once an interval, and never loses the last burst', async () => {
    fakeTimers();
    const flushes: Array<{ at: number; xs: number[] }> = [];
    const start = Date.now();
    const h = throttled<number>((xs) => flushes.push({ at: Date.now() - start, xs }), 1000);
    // A live session's events every 100 ms for 2.5 s, two to a burst.
    for (let i = 0; i < 25; i++) {
      h(2 * i);
      h(2 * i + 1);
      await vi.advanceTimersByTimeAsync(100);
    }
    await vi.advanceTimersByTimeAsync(1000);
    expect(flushes.map((f) => f.at)).toEqual([0, 1000, 2000, 3000]);
    expect(flushes[0].xs).toEqual([0, 1]);
    expect(flushes.flatMap((f) => f.xs)).toEqual(Array.from({ length: 50 }, (_, i) => i));
    // Quiet for longer than the interval since the last flush: the next burst goes at once again.
    await vi.advanceTimersByTimeAsync(1000);
    h(99);
    await Promise.resolve();
    expect(flushes.at(-1)?.xs).toEqual([99]);
  });

  it('keeps its interval when the wall clock is set back or forward', async () => {
    fakeTimers();
    for (const step of [-3_600_000, -60_000, 3_600_000]) {
      const flushes: number[][] = [];
      const h = throttled<number>((xs) => flushes.push(xs), 1000);
      h(1);
      await vi.advanceTimersByTimeAsync(0);
      vi.setSystemTime(Date.now() + step);
      h(2);
      await vi.advanceTimersByTimeAsync(999);
      expect(flushes, `step ${step}`).toEqual([[1]]);
      await vi.advanceTimersByTimeAsync(1);
      expect(flushes, `step ${step}`).toEqual([[1], [2]]);
    }
  });

  it('drops a waiting flush when cancelled', async () => {
    fakeTimers();
    const flush = vi.fn();
    const h = throttled<number>(flush, 1000);
    h(1);
    await Promise.resolve();
    h(2);
    h.cancel();
    await vi.advanceTimersByTimeAsync(2000);
    expect(flush.mock.calls).toEqual([[[1]]]);
  });
});

describe('views on a burst of native events', () => {
  it('invalidate the session list once and mark every session live in one update', async () => {
    setTransport(async (m) => JSON.stringify({ ok: true, value: JSON.parse(m).args.handler ?? null }));
    useLiveSessionStore.getState().clearAllActiveSessions();
    const client = new QueryClient();
    const invalidate = vi.spyOn(client, 'invalidateQueries');
    function Views() {
      useEventInvalidation('session-updated');
      useSessionActivityTracking();
      return null;
    }
    render(createElement(QueryClientProvider, { client }, createElement(Views)));
    await act(async () => {});
    const updates = vi.fn();
    const unsubscribe = useLiveSessionStore.subscribe(updates);
    const ids = Array.from({ length: 500 }, (_, i) => `s${i}`);
    // A watcher's change comes as both events; an import or a rating as "session-updated" alone.
    await act(async () =>
      burst([
        ...ids.flatMap((id): Array<[string, unknown]> => [['session-updated', id], ['session-activity', id]]),
        ['session-activity', 42],
        ['session-updated', 'imported'],
        ['session-updated', 'rated'],
      ]),
    );
    unsubscribe();
    expect(invalidate.mock.calls.map((c) => c[0]?.queryKey)).toEqual([['local-sessions']]);
    expect(updates).toHaveBeenCalledTimes(1);
    expect(Object.keys(useLiveSessionStore.getState().activeSessions).sort()).toEqual([...ids].sort());
  });

  it('an update of the row alone (an import, a rating, a summary) never makes a session live', async () => {
    setTransport(async (m) => JSON.stringify({ ok: true, value: JSON.parse(m).args.handler ?? null }));
    useLiveSessionStore.getState().clearAllActiveSessions();
    function Views() {
      useSessionActivityTracking();
      return null;
    }
    render(createElement(QueryClientProvider, { client: new QueryClient() }, createElement(Views)));
    await act(async () => {});
    await act(async () => burst([['session-updated', 'past'], ['session-completed', 'past'], ['session-synced', 'past']]));
    expect(useLiveSessionStore.getState().isSessionActive('past', Date.now() - 2 * 86_400_000)).toBe(false);
    await act(async () => burst([['session-activity', 'past']]));
    expect(useLiveSessionStore.getState().isSessionActive('past', Date.now() - 2 * 86_400_000)).toBe(true);
  });
});
