import { describe, expect, it, vi } from 'vitest';
import { installSetImmediate } from './schedulerTasks';

// A window whose messages to itself arrive as later tasks, as in a browser.
class FakeWindow extends EventTarget {
  setImmediate?: (cb: () => void) => number;
  postMessage(data: unknown) {
    setTimeout(() => this.dispatchEvent(Object.assign(new Event('message'), { data, source: this })), 0);
  }
}
const asWindow = (w: FakeWindow) => w as unknown as Window;
const settle = () => new Promise<void>((r) => setTimeout(r, 5));

describe('setImmediate for the scheduler', () => {
  it('runs each callback once, in order, on a later task; other messages reach their listeners', async () => {
    const w = new FakeWindow();
    installSetImmediate(asWindow(w));
    const others = vi.fn();
    w.addEventListener('message', others);
    const ran: number[] = [];
    for (let i = 0; i < 5; i++) w.setImmediate!(() => ran.push(i));
    expect(ran).toEqual([]);
    await vi.waitFor(() => expect(ran).toEqual([0, 1, 2, 3, 4]));
    // A callback posted from a callback runs too, after the queue was emptied.
    w.setImmediate!(() => w.setImmediate!(() => ran.push(5)));
    await vi.waitFor(() => expect(ran).toEqual([0, 1, 2, 3, 4, 5]));
    expect(others).not.toHaveBeenCalled();
    w.postMessage('someone else');
    await vi.waitFor(() => expect(others).toHaveBeenCalledTimes(1));
    await settle();
    expect(ran).toHaveLength(6);
  });

  it('leaves a window that has setImmediate alone', () => {
    const w = new FakeWindow();
    const own = vi.fn();
    w.setImmediate = own;
    installSetImmediate(asWindow(w));
    expect(w.setImmediate).toBe(own);
  });
});
