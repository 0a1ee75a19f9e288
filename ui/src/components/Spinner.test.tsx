// A spinner turns only while it is in view: out of view its animation is
// held, so a page at rest with one below the fold paints nothing.
import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { Spinner } from './Spinner';

type Callback = (entries: Array<{ isIntersecting: boolean; target: Element }>) => void;
const observers: Array<{ cb: Callback; targets: Element[]; disconnected: boolean }> = [];
class FakeIntersectionObserver {
  private o: { cb: Callback; targets: Element[]; disconnected: boolean };
  constructor(cb: Callback) {
    this.o = { cb, targets: [], disconnected: false };
    observers.push(this.o);
  }
  observe(el: Element) {
    this.o.targets.push(el);
  }
  disconnect() {
    this.o.disconnected = true;
  }
}
const scrolled = (inView: boolean) =>
  act(() => {
    for (const o of observers) if (!o.disconnected) o.cb(o.targets.map((target) => ({ isIntersecting: inView, target })));
  });

afterEach(() => {
  cleanup();
  observers.length = 0;
  delete (globalThis as { IntersectionObserver?: unknown }).IntersectionObserver;
});

describe('Spinner', () => {
  it('holds its animation while out of view and turns again once scrolled back', async () => {
    (globalThis as { IntersectionObserver?: unknown }).IntersectionObserver = FakeIntersectionObserver;
    const { unmount } = render(<Spinner size="sm" />);
    const s = screen.getByRole('status');
    expect(s.hasAttribute('data-offscreen')).toBe(false);
    await scrolled(false);
    expect(s.hasAttribute('data-offscreen')).toBe(true);
    await scrolled(true);
    expect(s.hasAttribute('data-offscreen')).toBe(false);
    unmount();
    expect(observers.every((o) => o.disconnected)).toBe(true);
  });

  it('turns where the engine cannot tell what is in view', () => {
    render(<Spinner />);
    expect(screen.getByRole('status').hasAttribute('data-offscreen')).toBe(false);
  });
});
