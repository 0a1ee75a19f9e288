import { QueryClientProvider } from '@tanstack/react-query';
import { act, cleanup, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../../lib/bridge';
import { createQueryClient } from '../../../lib/queryClient';
import { resetStoreNotice, setStoreNotice } from '../../../lib/storeNotice';
import { MemoryRouter } from '../../../lib/router';
import { fakeNative } from '../../../test/fakeNative';
import type { StoreNotice } from '../../../lib/types';
import { DashboardPage } from './DashboardPage';

// One live session whose file grows as the watcher records it.
const written = { size: 2048, end: Date.now() - 1000 };
const row = () => ({
  id: 'row-live',
  session_id: 'live',
  provider: 'claude-code',
  project_name: 'alpha',
  file_name: 'live.jsonl',
  file_path: '/h/.claude/projects/alpha/live.jsonl',
  file_size: written.size,
  session_start_time: written.end - 60_000,
  session_end_time: written.end,
  duration_ms: 60_000,
  synced_to_server: 0,
  processing_status: 'pending',
  created_at: 1,
  uploaded_at: 1,
});

function native() {
  return fakeNative(native.handlers);
}
native.handlers = {
  load_config_command: {},
  execute_sql: ({ sql }: Record<string, unknown>) => {
    const s = String(sql);
    if (s.startsWith('SELECT COUNT(*) AS count')) return [{ count: 30, total: 60_000 }];
    if (s.includes('FROM agent_sessions')) return [row()];
    return [];
  },
};

function renderPage() {
  return render(
    <QueryClientProvider client={createQueryClient()}>
      <MemoryRouter initialEntries={['/']}>
        <DashboardPage />
      </MemoryRouter>
    </QueryClientProvider>,
  );
}

const card = () => screen.getByTestId('session-card').textContent ?? '';

beforeEach(() => {
  resetStoreNotice();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  setTransport(null);
  resetStoreNotice();
  vi.restoreAllMocks();
});

describe('DashboardPage follows the store', () => {
  it.each(['session-updated', 'session-synced', 'session-sync-failed'])('a "%s" reads the latest sessions and the figures again', async (event) => {
    const n = native();
    written.size = 2048;
    written.end = Date.now() - 1000;
    renderPage();
    await waitFor(() => expect(card()).toContain('Size: 2 KB'));
    const range = screen.getByTestId('time-range').textContent;
    expect(screen.getByTestId('total-sessions').textContent).toBe('30');
    await waitFor(() => expect(n.named('plugin:event|listen').some((c) => c.args.event === event)).toBe(true));
    const reads = n.named('execute_sql').length;
    written.size = 8192;
    written.end += 180_000;
    await act(async () => {
      window.__korvelDeliver!(event, 'live');
    });
    await waitFor(() => expect(card()).toContain('Size: 8 KB'));
    expect(screen.getByTestId('time-range').textContent).not.toBe(range);
    // The list and the totals, each once for the event.
    expect(n.named('execute_sql').length - reads).toBe(2);
  });
});

const closed: [StoreNotice['kind'], string][] = [
  ['newer', 'The sessions are in the session database, but this version cannot show them: a newer version of Korvel Desktop wrote it.'],
  ['unusable', 'The sessions cannot be shown: the session database is damaged and could not be moved aside. Move the file named above out of its folder (or make the folder writable) and start Korvel Desktop again: it starts a new database and reads them again from their files.'],
  ['unavailable', 'The sessions cannot be shown: the session database could not be opened (the notice above says why). It is tried again: the sessions show by themselves once it opens.'],
];

describe('DashboardPage over a store that cannot be read', () => {
  it.each(closed)('a %s store: its line in place of the list, no false 0, nothing asked of the store', async (kind, line) => {
    const n = native();
    setStoreNotice({ kind, message: 'm', file: '/h/korvel.db', keptFile: null });
    renderPage();
    expect((await screen.findByTestId('latest-sessions-hidden')).textContent).toBe(line);
    expect(screen.getByTestId('total-sessions').textContent).not.toContain('0');
    expect(screen.queryByText('No sessions yet')).toBeNull();
    expect(n.named('execute_sql')).toHaveLength(0);
    // The store opens: the figures and the list are read.
    act(() => setStoreNotice(null));
    await waitFor(() => expect(screen.getByTestId('total-sessions').textContent).toBe('30'));
    expect(screen.getByTestId('session-card')).toBeTruthy();
    expect(screen.queryByTestId('latest-sessions-hidden')).toBeNull();
  });
});

describe('DashboardPage at rest', () => {
  afterEach(() => vi.useRealTimers());
  const fakeTimers = () =>
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'performance'] });
  const settle = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
  const status = { is_running: true, pending_uploads: 0, processing_uploads: 0, failed_uploads: 0 };
  const watchers = Object.fromEntries(
    ['claude', 'codex', 'copilot', 'opencode', 'gemini'].map((w) => [`get_${w}_watcher_status`, status]),
  );

  beforeEach(() => {
    written.size = 2048;
    written.end = Date.now() - 1000;
  });

  it('asks nothing it already knows while nothing changes', async () => {
    fakeTimers();
    const n = fakeNative({ ...native.handlers, ...watchers, check_directory_exists: true });
    renderPage();
    await settle(5_000);
    expect(card()).toContain('Size: 2 KB');
    const before = n.calls.length;
    await settle(30_000);
    expect(n.calls.slice(before).map((c) => c.cmd)).toEqual([]);
  });

  it('reads the list once for a write, its upload and a failed upload that follow within the second', async () => {
    fakeTimers();
    const n = fakeNative({ ...native.handlers, ...watchers, check_directory_exists: true });
    renderPage();
    await settle(5_000);
    expect(n.named('plugin:event|listen').map((c) => c.args.event)).toEqual(expect.arrayContaining(['session-updated', 'session-synced', 'session-sync-failed']));
    const reads = n.named('execute_sql').length;
    for (const event of ['session-updated', 'session-synced', 'session-sync-failed']) {
      await act(async () => window.__korvelDeliver!(event, 'live'));
      await settle(200);
    }
    await settle(2_000);
    // The first at once, the other two together once the second is over: the list and the totals each time.
    expect(n.named('execute_sql').length - reads).toBe(4);
  });
});
