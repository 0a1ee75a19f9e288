import { QueryClientProvider } from '@tanstack/react-query';
import { act, cleanup, renderHook, waitFor } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../lib/bridge';
import { createQueryClient } from '../lib/queryClient';
import { resetConfigStore, useConfigStore } from '../stores/configStore';
import { fakeNative } from '../test/fakeNative';
import { useAppAiPass } from './useAppAiPass';

const wrapper = ({ children }: { children: ReactNode }) => <QueryClientProvider client={createQueryClient()}>{children}</QueryClientProvider>;

beforeEach(() => {
  localStorage.clear();
  resetConfigStore();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  setTransport(null);
  vi.restoreAllMocks();
});

describe('the window\'s delayed AI pass', () => {
  it('the first key saved on the settings page starts the pass once the key file holds it', async () => {
    let file: Record<string, string | null> = { claude: null, gemini: null };
    let release!: () => void;
    const written = new Promise<void>((r) => (release = r));
    const n = fakeNative({
      load_ai_keys_command: () => file,
      // The write lands only after the page has moved on.
      save_ai_keys_command: async ({ keys }: Record<string, unknown>) => {
        await written;
        file = keys as typeof file;
      },
      execute_sql: [],
    });
    renderHook(() => useAppAiPass(null), { wrapper });
    await waitFor(() => expect(n.named('load_ai_keys_command')).toHaveLength(1));
    let saved!: Promise<boolean>;
    act(() => {
      saved = useConfigStore.getState().setAiApiKey('claude', 'sk-first');
    });
    // No key on file yet: nothing runs.
    await new Promise((r) => setTimeout(r, 20));
    expect(n.named('execute_sql')).toHaveLength(0);
    await act(async () => {
      release();
      expect(await saved).toBe(true);
    });
    await waitFor(() => expect(n.named('execute_sql').length).toBeGreaterThan(0));
    // The pass read the file after the write.
    expect(n.named('load_ai_keys_command').length).toBeGreaterThanOrEqual(2);
  });
});
