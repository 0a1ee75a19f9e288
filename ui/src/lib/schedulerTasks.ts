// React's scheduler hands its work to the next task through a MessageChannel
// when there is no setImmediate. In the web view a MessageChannel message
// makes a trip through the window's own process and waits for it: while that
// process serves the page's files a render waits tens of milliseconds. A
// message the window posts to itself stays in the page, so setImmediate is
// made from that. Imported before React, which looks for it when it loads.

type ImmediateWindow = Window & { setImmediate?: (cb: () => void) => number };

export function installSetImmediate(w: ImmediateWindow = window): void {
  if (typeof w.setImmediate === 'function') return;
  const token = `korvel-immediate-${Math.random().toString(36).slice(2)}`;
  const queue: (() => void)[] = [];
  let next = 0;
  w.addEventListener('message', (e) => {
    if (e.source !== w || e.data !== token) return;
    e.stopImmediatePropagation();
    const cb = queue[next];
    queue[next++] = undefined as unknown as () => void;
    if (next === queue.length) {
      queue.length = 0;
      next = 0;
    }
    cb?.();
  });
  w.setImmediate = (cb: () => void) => {
    queue.push(cb);
    w.postMessage(token, '*');
    return queue.length;
  };
}

installSetImmediate();
