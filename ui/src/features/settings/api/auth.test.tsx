import { afterEach, describe, expect, it } from 'vitest';
import { act, cleanup, renderHook, waitFor } from '@testing-library/react';
import { QueryClientProvider } from '@tanstack/react-query';
import type { ReactNode } from 'react';
import { setTransport } from '../../../lib/bridge';
import { createQueryClient } from '../../../lib/queryClient';
import type { KorvelConfig } from '../../../lib/types';
import { SIGNED_OUT } from '../../../test/fakeNative';
import { LOCAL_SERVER_FALLBACK, useAuth, userFromConfig } from './auth';

const empty: KorvelConfig = SIGNED_OUT;

afterEach(() => {
  cleanup();
  setTransport(null);
});

describe('userFromConfig', () => {
  it.each([
    ['nothing stored', empty, false],
    ['key without username', { ...empty, apiKey: 'k' }, false],
    ['username without key', { ...empty, username: 'ada' }, false],
    ['empty texts', { ...empty, apiKey: '', username: '' }, false],
    ['key and username', { ...empty, apiKey: 'k', username: 'ada' }, true],
  ])('%s', (_label, config, signedIn) => {
    expect(userFromConfig(config) !== null).toBe(signedIn);
  });

  it('falls back to the local server address and never carries the key', () => {
    const user = userFromConfig({ ...empty, apiKey: 'secret', username: 'ada', name: 'Ada' })!;
    expect(user.serverUrl).toBe(LOCAL_SERVER_FALLBACK);
    expect(JSON.stringify(user)).not.toContain('secret');
    expect(userFromConfig({ ...empty, apiKey: 'k', username: 'ada', serverUrl: 'https://s' })!.serverUrl).toBe(
      'https://s',
    );
  });
});

describe('useAuth', () => {
  it('reads the configuration again on config-changed', async () => {
    let stored: KorvelConfig = empty;
    let reads = 0;
    setTransport(async (raw) => {
      const m = JSON.parse(raw);
      if (m.cmd === 'load_config_command') {
        reads++;
        return JSON.stringify({ ok: true, value: stored });
      }
      return JSON.stringify({ ok: true, value: m.args.handler ?? null });
    });
    const client = createQueryClient();
    const wrapper = ({ children }: { children: ReactNode }) => (
      <QueryClientProvider client={client}>{children}</QueryClientProvider>
    );
    const { result } = renderHook(() => useAuth(), { wrapper });
    await waitFor(() => expect(result.current.isLoading).toBe(false));
    expect(result.current.user).toBeNull();

    stored = { ...empty, apiKey: 'k', username: 'ada' };
    await act(async () => {
      window.__korvelDeliver!('config-changed', null);
    });
    await waitFor(() => expect(result.current.user?.username).toBe('ada'));
    expect(reads).toBe(2);
  });
});
