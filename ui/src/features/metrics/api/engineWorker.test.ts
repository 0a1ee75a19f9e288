// The worker's own loop: sessions one at a time, in the order they came.
import { afterEach, describe, expect, it, vi } from 'vitest';

const started: number[] = [];
const finish = new Map<number, () => void>();
vi.mock('./engineProtocol', () => ({
  answerEngineMessage: (data: { id: number }) => {
    started.push(data.id);
    return new Promise((resolve) => finish.set(data.id, () => resolve({ id: data.id, ok: true, outcome: { results: [], messages: 0 } })));
  },
}));

afterEach(() => vi.restoreAllMocks());

describe('the metrics worker', () => {
  it('unpacks and computes one session at a time, in order, and answers each', async () => {
    const posted: unknown[] = [];
    vi.spyOn(self, 'postMessage').mockImplementation((m: unknown) => void posted.push(m));
    await import('./engine.worker');
    const send = (id: number) => self.onmessage?.(new MessageEvent('message', { data: { id } }));
    send(1);
    send(2);
    send(3);
    await vi.waitFor(() => expect(started).toEqual([1]));
    finish.get(1)!();
    await vi.waitFor(() => expect(started).toEqual([1, 2]));
    expect(posted).toEqual([{ id: 1, ok: true, outcome: { results: [], messages: 0 } }]);
    finish.get(2)!();
    await vi.waitFor(() => expect(started).toEqual([1, 2, 3]));
    finish.get(3)!();
    await vi.waitFor(() => expect(posted.map((m) => (m as { id: number }).id)).toEqual([1, 2, 3]));
  });
});
