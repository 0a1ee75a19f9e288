import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type Marks = typeof import('./startupMarks');
type HandlerWindow = Window & { webkit?: unknown };

// A fresh module per case: each mark is posted once per page.
async function fresh(): Promise<Marks> {
  vi.resetModules();
  return import('./startupMarks');
}

describe('start-up marks', () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame'] }));
  afterEach(() => {
    delete (window as HandlerWindow).webkit;
    vi.useRealTimers();
  });

  it('posts "ready" at once and "frame" only after two frames, each once', async () => {
    const postMessage = vi.fn();
    (window as HandlerWindow).webkit = { messageHandlers: { korvelBench: { postMessage } } };
    const { markReady, markFirstFrame } = await fresh();
    markReady();
    markReady();
    expect(postMessage.mock.calls).toEqual([['ready']]);
    markFirstFrame();
    markFirstFrame();
    vi.advanceTimersToNextFrame();
    expect(postMessage.mock.calls).toEqual([['ready']]);
    vi.advanceTimersToNextFrame();
    vi.advanceTimersToNextFrame();
    expect(postMessage.mock.calls).toEqual([['ready'], ['frame']]);
  });

  it.each([
    ['no web view bridge', undefined],
    ['the bridge without the benchmark handler', { messageHandlers: { korvel: { postMessage: vi.fn() } } }],
  ])('posts nothing with %s', async (_, webkit) => {
    (window as HandlerWindow).webkit = webkit;
    const { markReady, markFirstFrame } = await fresh();
    expect(() => {
      markReady();
      markFirstFrame();
      vi.advanceTimersToNextFrame();
      vi.advanceTimersToNextFrame();
    }).not.toThrow();
    const other = (webkit as { messageHandlers?: { korvel?: { postMessage: ReturnType<typeof vi.fn> } } } | undefined)
      ?.messageHandlers?.korvel?.postMessage;
    if (other) expect(other).not.toHaveBeenCalled();
  });
});
