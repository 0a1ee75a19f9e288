// Start-up marks for the start-up benchmark, which times the window without
// a driver: "ready" once the frame's root view is in the document, "frame"
// once the first screen has been painted. The window offers the handler only
// when a benchmark asks for the marks; otherwise nothing is posted.

type MarkWindow = Window & {
  webkit?: { messageHandlers?: Record<string, { postMessage(message: string): void } | undefined> };
};

function post(name: 'ready' | 'frame'): void {
  (window as MarkWindow).webkit?.messageHandlers?.korvelBench?.postMessage(name);
}

const posted = new Set<string>();

/** The frame's root view is in the document (once per page). */
export function markReady(): void {
  if (posted.has('ready')) return;
  posted.add('ready');
  post('ready');
}

/** The first screen has drawn: the mark follows once that frame is painted (once per page). */
export function markFirstFrame(): void {
  if (posted.has('frame') || typeof requestAnimationFrame !== 'function') return;
  posted.add('frame');
  // The second callback runs after the frame the first one preceded was painted.
  requestAnimationFrame(() => requestAnimationFrame(() => post('frame')));
}
