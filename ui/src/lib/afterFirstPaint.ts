// Work the first screen does not need waits until the screen has been
// drawn: the frame and the page the window opens on, so that it does not
// hold up their first paint. The frame draws before its page, so the frame's
// own first paint is not enough; the page reports its first draw.

import { markFirstFrame } from './startupMarks';

type IdleWindow = Window & {
  requestIdleCallback?: (cb: () => void, opts?: { timeout: number }) => number;
  cancelIdleCallback?: (id: number) => void;
};

let screenDrawn = false;
const waiting = new Set<() => void>();

/** Called when the page the window opened on has drawn (again later: no effect). */
export function firstScreenDrawn(): void {
  if (screenDrawn) return;
  screenDrawn = true;
  markFirstFrame();
  const now = [...waiting];
  waiting.clear();
  for (const go of now) go();
}

// Tests start from a fresh page.
export function resetFirstScreen(): void {
  screenDrawn = false;
  waiting.clear();
}

/**
 * Runs `fn` once the first screen has drawn (or `maxWaitMs` have passed
 * without it), after the next frame and when the page is idle; returns a cancel.
 */
export function afterFirstPaint(fn: () => void, maxWaitMs = 1000): () => void {
  const w = window as IdleWindow;
  let cancelled = false;
  let frame = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let bound: ReturnType<typeof setTimeout> | undefined;
  let idle: number | undefined;
  const run = () => {
    if (!cancelled) fn();
  };
  const whenIdle = () => {
    if (cancelled) return;
    if (w.requestIdleCallback) idle = w.requestIdleCallback(run, { timeout: maxWaitMs });
    else timer = setTimeout(run, 0);
  };
  let started = false;
  const afterFrame = () => {
    if (started || cancelled) return;
    started = true;
    waiting.delete(afterFrame);
    if (bound !== undefined) clearTimeout(bound);
    // A timeout after the animation frame lands after that frame's paint.
    if (typeof requestAnimationFrame === 'function') frame = requestAnimationFrame(() => (timer = setTimeout(whenIdle, 0)));
    else timer = setTimeout(whenIdle, 0);
  };
  if (screenDrawn) afterFrame();
  else {
    waiting.add(afterFrame);
    bound = setTimeout(afterFrame, maxWaitMs);
  }
  return () => {
    cancelled = true;
    waiting.delete(afterFrame);
    if (bound !== undefined) clearTimeout(bound);
    if (frame) cancelAnimationFrame(frame);
    if (timer !== undefined) clearTimeout(timer);
    if (idle !== undefined) w.cancelIdleCallback?.(idle);
  };
}
