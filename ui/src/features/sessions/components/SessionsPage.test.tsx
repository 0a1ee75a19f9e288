import { QueryClientProvider } from '@tanstack/react-query';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from '../../../lib/router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../../lib/bridge';
import { createQueryClient } from '../../../lib/queryClient';
import { useToastStore } from '../../../stores/toastStore';
import { fakeNative } from '../../../test/fakeNative';
import { resetStoreNotice, setStoreNotice } from '../../../lib/storeNotice';
import { prefetch, SessionsPage } from './SessionsPage';

const row = (id: string, end: number) => ({
  id: `row-${id}`,
  session_id: id,
  provider: 'claude-code',
  project_name: 'alpha',
  file_name: `${id}.jsonl`,
  file_path: `/h/.claude/projects/alpha/${id}.jsonl`,
  file_size: 100,
  session_start_time: end - 60_000,
  session_end_time: end,
  synced_to_server: 0,
  processing_status: 'pending',
  created_at: 1,
  uploaded_at: 1,
});
const ROWS = [row('s1', 3_000_000), row('s2', 2_000_000), row('s3', 1_000_000)];
const TRANSCRIPT =
  [
    { uuid: 'u1', type: 'user', timestamp: '2025-03-09T10:00:00.000Z', message: { role: 'user', content: 'hello' } },
    { uuid: 'u2', type: 'assistant', timestamp: '2025-03-09T10:01:00.000Z', message: { role: 'assistant', content: 'hi' } },
  ]
    .map((l) => JSON.stringify(l))
    .join('\n') + '\n';

// The first page's rows carry the count of all under the filters.
const listAnswer = (sql: unknown, rows: Record<string, unknown>[]) =>
  String(sql).includes('AS list_total') ? rows.map((r) => ({ ...r, list_total: rows.length })) : rows;

function sqlHandler({ sql }: Record<string, unknown>) {
  const s = String(sql);
  if (s.startsWith('SELECT s.session_id, s.provider, s.file_path')) return ROWS;
  if (s.includes('LEFT JOIN session_metrics m')) return listAnswer(s, ROWS);
  return [];
}

function renderPage(client = createQueryClient(), entry = '/sessions') {
  return render(
    <QueryClientProvider client={client}>
      <MemoryRouter initialEntries={[entry]}>
        <SessionsPage />
      </MemoryRouter>
    </QueryClientProvider>,
  );
}

const toasts = () => useToastStore.getState().toasts.map((t) => `${t.type}: ${t.message}`);

beforeEach(() => {
  localStorage.clear();
  useToastStore.setState({ toasts: [] });
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  setTransport(null);
  vi.restoreAllMocks();
});

async function startProcessAll() {
  renderPage();
  expect(await screen.findByText('3 sessions found')).toBeTruthy();
  fireEvent.click(screen.getByText('Process All'));
  expect(await screen.findByText('Choose Processing Mode')).toBeTruthy();
  expect(screen.getByText('You are about to process 3 sessions. Choose how you want to process them:')).toBeTruthy();
  fireEvent.click(screen.getByText('Core Metrics Only'));
}

describe('SessionsPage bulk runs', () => {
  it('one unreadable transcript counts against that session only', async () => {
    const n = fakeNative({
      execute_sql: sqlHandler,
      get_all_projects: [],
      load_config_command: {},
      get_session_content: ({ sessionId }: Record<string, unknown>) => {
        if (sessionId === 's2') throw 'Failed to read session file for claude-code: gone';
        return TRANSCRIPT;
      },
    });
    await startProcessAll();
    await waitFor(() => expect(toasts()).toContain('warning: Bulk core metrics complete!\n✓ 2 successful\n✗ 1 failed'));
    expect(n.named('get_session_content').map((c) => c.args.sessionId)).toEqual(['s1', 's2', 's3']);
    // The run leaves selection mode.
    expect(screen.getByText('Select')).toBeTruthy();
  });

  it('Cancel lets the session under way finish and starts no other', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const n = fakeNative({
      execute_sql: sqlHandler,
      get_all_projects: [],
      load_config_command: {},
      get_session_content: async () => {
        await gate;
        return TRANSCRIPT;
      },
    });
    await startProcessAll();
    expect(await screen.findByText('Processing (1/3)')).toBeTruthy();
    fireEvent.click(screen.getByText('Cancel'));
    await act(async () => release());
    await waitFor(() => expect(toasts()).toContain('success: Bulk core metrics complete! 1 sessions processed successfully.'));
    expect(n.named('get_session_content')).toHaveLength(1);
  });

  it('full mode over sessions already analysed processes nothing', async () => {
    const done = ROWS.map((r) => ({ ...r, processing_status: 'completed' }));
    fakeNative({
      execute_sql: (a: Record<string, unknown>) => listAnswer(a.sql, done),
      get_all_projects: [],
      load_config_command: {},
    });
    renderPage();
    expect(await screen.findByText('3 sessions found')).toBeTruthy();
    fireEvent.click(screen.getByText('Process All'));
    fireEvent.click(await screen.findByText('Full Processing (Core + AI)'));
    await waitFor(() => expect(toasts()).toContain('info: All sessions already processed.'));
  });
});

describe('SessionsPage filters', () => {
  it('with Active Only on, the rows are the live sessions and the header still counts the loaded ones', async () => {
    localStorage.setItem('sessions.activeFilter', 'true');
    const recent = Date.now() - 10_000;
    const rows = [row('live1', recent), row('live2', recent - 1000), ...ROWS];
    fakeNative({
      execute_sql: (a: Record<string, unknown>) => listAnswer(a.sql, rows),
      get_all_projects: [],
      load_config_command: {},
    });
    renderPage();
    expect(await screen.findByText('5 sessions found')).toBeTruthy();
    await waitFor(() => expect(screen.queryAllByTestId('session-card')).toHaveLength(0));
    const toggle = screen.getByLabelText('Active Only') as HTMLInputElement;
    expect(toggle.checked).toBe(true);
    // Live sessions: nothing to explain.
    expect(toggle.hasAttribute('aria-describedby') || !!toggle.closest('[data-tip]')).toBe(false);
    expect(screen.queryByText('2 sessions found')).toBeNull();
  });


  it('a stored date filter that is not JSON counts as all time and every change is stored', async () => {
    localStorage.setItem('sessions.dateFilter', '{oops');
    localStorage.setItem('sessions.activeFilter', 'true');
    const n = fakeNative({ execute_sql: sqlHandler, get_all_projects: [], load_config_command: {} });
    renderPage();
    expect(await screen.findByText('3 sessions found')).toBeTruthy();
    // No live session: the toggle is off limits, says why, and all sessions show.
    const toggle = screen.getByLabelText('Active Only') as HTMLInputElement;
    expect(toggle.disabled).toBe(true);
    expect(document.getElementById(toggle.getAttribute('aria-describedby')!)?.textContent).toBe('No live sessions');
    expect(toggle.closest('[data-tip]')?.getAttribute('data-tip')).toBe('No live sessions');
    const list = n.named('execute_sql').find((c) => String(c.args.sql).includes('LEFT JOIN session_metrics'))!;
    expect(String(list.args.sql)).not.toContain('WHERE');
    fireEvent.change(screen.getByLabelText('Date filter'), { target: { value: 'today' } });
    fireEvent.change(screen.getByLabelText('Provider filter'), { target: { value: 'codex' } });
    await waitFor(() => expect(localStorage.getItem('sessions.dateFilter')).toBe('{"option":"today"}'));
    expect(localStorage.getItem('sessions.providerFilter')).toBe('codex');
    await waitFor(() =>
      expect(n.named('execute_sql').some((c) => String(c.args.sql).includes('s.provider = ? AND (s.session_end_time >= ?'))).toBe(true),
    );
  });
});

describe('SessionsPage opening read', () => {
  it('the page read ahead under the stored filters and the address is the one shown, not read again', async () => {
    localStorage.setItem('sessions.providerFilter', 'codex');
    localStorage.setItem('sessions.dateFilter', '{"option":"today"}');
    const n = fakeNative({ execute_sql: sqlHandler, get_all_projects: [], load_config_command: {} });
    const client = createQueryClient();
    prefetch(client, '?project=p1');
    const reads = () => n.named('execute_sql').filter((c) => String(c.args.sql).includes('LEFT JOIN session_metrics'));
    await waitFor(() => expect(reads()).toHaveLength(1));
    expect(String(reads()[0].args.sql)).toContain('s.provider = ? AND s.project_id = ? AND (s.session_end_time >= ?');
    renderPage(client, '/sessions?project=p1');
    expect(await screen.findByText('3 sessions found')).toBeTruthy();
    expect(reads()).toHaveLength(1);
  });
});

describe('SessionsPage opening read beside the store notice', () => {
  afterEach(() => resetStoreNotice());
  const listReads = (n: ReturnType<typeof fakeNative>) =>
    n.named('execute_sql').filter((c) => String(c.args.sql).includes('LEFT JOIN session_metrics'));

  it.each([
    ['an open store', null, 1],
    ['a newer store', { kind: 'newer', message: 'm', file: '/h/korvel.db', keptFile: null }, 0],
    ['an unavailable store', { kind: 'unavailable', message: 'm', file: '/h/korvel.db', keptFile: null, cause: 'held' }, 0],
  ] as const)('%s: the first page is asked before the notice answers, and kept only while the store can be read', async (_, notice, pages) => {
    resetStoreNotice();
    let answer!: () => void;
    const noticeHeld = new Promise<void>((r) => (answer = r));
    const n = fakeNative({
      execute_sql: sqlHandler,
      load_config_command: {},
      get_store_notice: async () => {
        await noticeHeld;
        return notice;
      },
    });
    const client = createQueryClient();
    const done = prefetch(client, '');
    // The rows do not wait a round trip for the notice.
    await waitFor(() => expect(listReads(n)).toHaveLength(1));
    expect(n.named('get_store_notice')).toHaveLength(1);
    answer();
    await done;
    const kept = client.getQueryCache().findAll({ queryKey: ['local-sessions'] }).filter((q) => q.state.data !== undefined);
    expect(kept).toHaveLength(pages);
  });
});

describe('SessionsPage over a store that cannot be read', () => {
  afterEach(() => resetStoreNotice());
  it.each([
    ['newer', 'The sessions are in the session database, but this version cannot show them: a newer version of Korvel Desktop wrote it.'],
    ['unusable', 'The sessions cannot be shown: the session database is damaged and could not be moved aside. Move the file named above out of its folder (or make the folder writable) and start Korvel Desktop again: it starts a new database and reads them again from their files.'],
    ['unavailable', 'The sessions cannot be shown: the session database could not be opened (the notice above says why). It is tried again: the sessions show by themselves once it opens.'],
  ] as const)('a %s store: its line in place of the count and the list, no rescan, nothing asked; once it opens the list is read', async (kind, line) => {
    const n = fakeNative({ execute_sql: sqlHandler, get_all_projects: [], load_config_command: {} });
    setStoreNotice({ kind, message: 'm', file: '/home/ada/.korvel/korvel.db', keptFile: null });
    renderPage();
    await waitFor(() => expect(screen.getByTestId('session-count').textContent).toBe(line));
    for (const gone of ['0 sessions found', 'No sessions found', 'Rescan', 'Clear & Rescan', 'Refresh', 'Process All'])
      expect(screen.queryByText(gone)).toBeNull();
    expect(screen.queryByLabelText('Provider filter')).toBeNull();
    expect(n.named('execute_sql')).toHaveLength(0);
    expect(n.named('get_all_projects')).toHaveLength(0);
    act(() => setStoreNotice(null));
    expect(await screen.findByText('3 sessions found')).toBeTruthy();
    expect(screen.getByText('Rescan')).toBeTruthy();
  });

  it('says nothing of a count before the list is read, and a closed store\'s failure in the user\'s words', async () => {
    let fail!: (e: string) => void;
    fakeNative({
      execute_sql: () => new Promise((_, reject) => (fail = reject)),
      get_all_projects: [],
      load_config_command: {},
    });
    const client = createQueryClient();
    client.setDefaultOptions({ queries: { retry: false } });
    renderPage(client);
    await waitFor(() => expect(fail).toBeDefined());
    expect(screen.getByTestId('session-count').textContent).toBe('Reading sessions...');
    expect(screen.queryByText('0 sessions found')).toBeNull();
    await act(async () => fail('Database not initialized'));
    expect(await screen.findByText('The session database is not open')).toBeTruthy();
    expect(document.body.textContent).not.toContain('Database not initialized');
  });
});
