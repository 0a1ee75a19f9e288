import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { afterFirstPaint, firstScreenDrawn, resetFirstScreen } from './afterFirstPaint';

describe('afterFirstPaint', () => {
  beforeEach(() => {
    resetFirstScreen();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame'] });
  });
  afterEach(() => vi.useRealTimers());

  it('waits for the first screen, not only for the frame, then runs once after a frame', () => {
    const fn = vi.fn();
    afterFirstPaint(fn, 1000);
    // Frames pass while the page is still drawing.
    vi.advanceTimersByTime(500);
    expect(fn).not.toHaveBeenCalled();
    firstScreenDrawn();
    expect(fn).not.toHaveBeenCalled();
    vi.advanceTimersByTime(50);
    expect(fn).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(2000);
    firstScreenDrawn();
    vi.advanceTimersByTime(50);
    expect(fn).toHaveBeenCalledTimes(1);
  });

  it('runs without the signal once the bound has passed, and at once after a frame when the screen is already drawn', () => {
    const late = vi.fn();
    afterFirstPaint(late, 300);
    vi.advanceTimersByTime(299);
    expect(late).not.toHaveBeenCalled();
    vi.advanceTimersByTime(60);
    expect(late).toHaveBeenCalledTimes(1);

    firstScreenDrawn();
    const after = vi.fn();
    afterFirstPaint(after);
    expect(after).not.toHaveBeenCalled();
    vi.advanceTimersByTime(50);
    expect(after).toHaveBeenCalledTimes(1);
  });

  it('runs nothing once cancelled, whether waiting for the screen or for the frame', () => {
    const waiting = vi.fn();
    afterFirstPaint(waiting)();
    const framing = vi.fn();
    const cancel = afterFirstPaint(framing);
    firstScreenDrawn();
    cancel();
    vi.advanceTimersByTime(3000);
    expect(waiting).not.toHaveBeenCalled();
    expect(framing).not.toHaveBeenCalled();
  });
});
