import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { renderHook } from '@testing-library/react';
import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import type { ReactNode } from 'react';
import { setTransport } from '../../../lib/bridge';
import { useDelayedAiPass, type DelayedAiPassProps } from './useDelayedAiPass';

let calls: { cmd: string; args: { sql?: string; params?: unknown[] } }[] = [];
let keys: { claude: string | null; gemini: string | null } = { claude: null, gemini: null };
const selects = () => calls.filter((c) => c.cmd === 'execute_sql' && c.args.sql?.startsWith('SELECT session_id'));

beforeEach(() => {
  calls = [];
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
  setTransport(async (m) => {
    const { cmd, args } = JSON.parse(m);
    calls.push({ cmd, args });
    if (cmd === 'load_ai_keys_command') return JSON.stringify({ ok: true, value: keys });
    return JSON.stringify({ ok: true, value: [] });
  });
});
afterEach(() => {
  vi.useRealTimers();
  setTransport(null);
});

function mount(props: DelayedAiPassProps) {
  const client = new QueryClient();
  const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
  return renderHook((p: DelayedAiPassProps) => useDelayedAiPass(p), { wrapper, initialProps: props });
}

describe('the delayed pass in the app frame', () => {
  it('without a key nothing runs; the first key starts a pass at once, then one a minute', async () => {
    const view = mount({ hasApiKey: false });
    vi.advanceTimersByTime(120_000);
    expect(calls).toHaveLength(0);
    view.rerender({ hasApiKey: true });
    await vi.waitFor(() => expect(selects()).toHaveLength(1));
    vi.advanceTimersByTime(60_000);
    await vi.waitFor(() => expect(selects()).toHaveLength(2));
    view.unmount();
    vi.advanceTimersByTime(300_000);
    expect(selects()).toHaveLength(2);
  });

  it('a changed delay arms again and the next select uses it', async () => {
    const view = mount({ hasApiKey: true, settings: { aiProcessingDelayMinutes: 10 } });
    await vi.waitFor(() => expect(selects()).toHaveLength(1));
    view.rerender({ hasApiKey: true, settings: { aiProcessingDelayMinutes: 20 } });
    await vi.waitFor(() => expect(selects()).toHaveLength(2));
    expect(selects()[1].args.params?.[1]).toBe(20 * 60_000);
    vi.advanceTimersByTime(60_000);
    await vi.waitFor(() => expect(selects()).toHaveLength(3));
    view.unmount();
  });

  it('left to itself, it reads the key file once at arming', async () => {
    keys = { claude: null, gemini: null };
    const none = mount({});
    await vi.waitFor(() => expect(calls.map((c) => c.cmd)).toEqual(['load_ai_keys_command']));
    none.unmount();
    keys = { claude: null, gemini: 'g-key' };
    const some = mount({});
    await vi.waitFor(() => expect(selects()).toHaveLength(1));
    some.unmount();
  });
});
