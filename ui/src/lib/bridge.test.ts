import { afterEach, describe, expect, it, vi } from 'vitest';
import { invoke, listen, setTransport } from './bridge';
import { executeSql } from './commands';

type Sent = { cmd: string; args: Record<string, unknown> };

function fakeNative(answer: (m: Sent) => { ok: true; value: unknown } | { ok: false; error: string }) {
  const sent: Sent[] = [];
  setTransport(async (raw) => {
    const m = JSON.parse(raw) as Sent;
    sent.push(m);
    return JSON.stringify(answer(m));
  });
  return sent;
}

afterEach(() => setTransport(null));

describe('invoke', () => {
  it('sends the name with camelCase arguments and answers the value', async () => {
    const sent = fakeNative(() => ({ ok: true, value: { enabled: true } }));
    await expect(invoke('load_provider_config_command', { providerId: 'codex' })).resolves.toEqual({ enabled: true });
    expect(sent).toEqual([{ cmd: 'load_provider_config_command', args: { providerId: 'codex' } }]);
  });

  it('rejects with the one line of error text', async () => {
    fakeNative(() => ({ ok: false, error: 'Command nope not found' }));
    await expect(invoke('nope')).rejects.toBe('Command nope not found');
  });

  it('rejects on a reply it cannot read instead of resolving garbage', async () => {
    setTransport(async () => 'not json');
    await expect(invoke('x')).rejects.toBe('Invalid reply from the native side');
    setTransport(async () => 42);
    await expect(invoke('x')).rejects.toBe('Invalid reply from the native side');
  });

  it('takes a text answer given as an object, and nothing else in that form', async () => {
    setTransport(async () => ({ ok: true, value: 'line one\nline two' }));
    await expect(invoke('get_session_content')).resolves.toBe('line one\nline two');
    for (const bad of [{ ok: true, value: 1 }, { ok: false, value: 'x' }, { value: 'x' }, null, ['x']]) {
      setTransport(async () => bad);
      await expect(invoke('x')).rejects.toBe('Invalid reply from the native side');
    }
  });

  it('rejects when there is no native side', async () => {
    await expect(invoke('x')).rejects.toBe('The native bridge is not available');
  });

  it('runs SQL through execute_sql', async () => {
    const sent = fakeNative(() => ({ ok: true, value: [{ n: 1 }] }));
    await expect(executeSql('SELECT ? AS n', [1])).resolves.toEqual([{ n: 1 }]);
    expect(sent[0]).toEqual({ cmd: 'execute_sql', args: { sql: 'SELECT ? AS n', params: [1] } });
  });
});

describe('listen', () => {
  it('delivers only its own event and stops after unlisten', async () => {
    const sent = fakeNative((m) => ({ ok: true, value: m.args.handler ?? null }));
    const seen: unknown[] = [];
    const other = vi.fn();
    const stop = await listen<string>('session-updated', (e) => seen.push(e.payload));
    await listen('config-changed', other);

    window.__korvelDeliver!('session-updated', 'abc');
    window.__korvelDeliver!('session-synced', 'abc');
    expect(seen).toEqual(['abc']);
    expect(other).not.toHaveBeenCalled();

    const reg = sent.find((m) => m.cmd === 'plugin:event|listen' && m.args.event === 'session-updated')!;
    stop();
    stop();
    window.__korvelDeliver!('session-updated', 'def');
    expect(seen).toEqual(['abc']);
    const unl = sent.filter((m) => m.cmd === 'plugin:event|unlisten');
    expect(unl).toEqual([{ cmd: 'plugin:event|unlisten', args: { event: 'session-updated', eventId: reg.args.handler } }]);
  });

  it('a throwing handler does not keep the others from the event', async () => {
    fakeNative(() => ({ ok: true, value: 1 }));
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    const after = vi.fn();
    await listen('config-changed', () => {
      throw new Error('boom');
    });
    await listen('config-changed', after);
    window.__korvelDeliver!('config-changed', null);
    expect(after).toHaveBeenCalledWith(expect.objectContaining({ event: 'config-changed', payload: null }));
    spy.mockRestore();
  });

  it('a refused registration leaves no handler behind', async () => {
    fakeNative(() => ({ ok: false, error: 'Command plugin:event|listen not allowed by ACL' }));
    const cb = vi.fn();
    await expect(listen('session-updated', cb)).rejects.toBe('Command plugin:event|listen not allowed by ACL');
    window.__korvelDeliver!('session-updated', 'x');
    expect(cb).not.toHaveBeenCalled();
  });
});
