// Work the first screen does not need waits until the frame has been drawn
// and the page is idle, so it does not hold up the first paint.

type IdleWindow = Window & {
  requestIdleCallback?: (cb: () => void, opts?: { timeout: number }) => number;
  cancelIdleCallback?: (id: number) => void;
};

/** Runs `fn` once after the next frame is drawn and the page is idle (at most `maxWaitMs` later); returns a cancel. */
export function afterFirstPaint(fn: () => void, maxWaitMs = 1000): () => void {
  const w = window as IdleWindow;
  let cancelled = false;
  let frame = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let idle: number | undefined;
  const run = () => {
    if (!cancelled) fn();
  };
  const whenIdle = () => {
    if (cancelled) return;
    if (w.requestIdleCallback) idle = w.requestIdleCallback(run, { timeout: maxWaitMs });
    else timer = setTimeout(run, 0);
  };
  // A timeout after the animation frame lands after that frame's paint.
  if (typeof requestAnimationFrame === 'function') frame = requestAnimationFrame(() => (timer = setTimeout(whenIdle, 0)));
  else timer = setTimeout(whenIdle, 0);
  return () => {
    cancelled = true;
    if (frame) cancelAnimationFrame(frame);
    if (timer !== undefined) clearTimeout(timer);
    if (idle !== undefined) w.cancelIdleCallback?.(idle);
  };
}
