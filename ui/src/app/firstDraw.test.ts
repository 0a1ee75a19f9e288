import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { firstDrawReady } from './firstDraw';

const never = () => new Promise<never>(() => {});

describe('firstDrawReady', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const flags = (p: Promise<void>) => {
    const seen = { ready: false };
    void p.then(() => (seen.ready = true));
    return seen;
  };

  it.each([
    ['both answer', () => Promise.resolve(), () => Promise.resolve()],
    ['the gate fails', () => Promise.resolve(), () => Promise.reject(new Error('no database'))],
    ['the page code fails', () => Promise.reject(new Error('no chunk')), () => Promise.resolve()],
  ])('is ready at once when %s', async (_, page, gate) => {
    const seen = flags(firstDrawReady(page(), gate(), 400));
    await vi.advanceTimersByTimeAsync(0);
    expect(seen.ready).toBe(true);
  });

  it('draws after the wait when the gate never answers, but not before', async () => {
    const seen = flags(firstDrawReady(Promise.resolve(), never(), 400));
    await vi.advanceTimersByTimeAsync(399);
    expect(seen.ready).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(seen.ready).toBe(true);
  });

  it('waits for the page code past the gate wait', async () => {
    let arrive!: () => void;
    const page = new Promise<void>((r) => (arrive = r));
    const seen = flags(firstDrawReady(page, Promise.resolve(), 400));
    await vi.advanceTimersByTimeAsync(5000);
    expect(seen.ready).toBe(false);
    arrive();
    await vi.advanceTimersByTimeAsync(0);
    expect(seen.ready).toBe(true);
  });
});
