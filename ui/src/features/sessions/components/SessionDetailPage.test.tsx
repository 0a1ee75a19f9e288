import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from '../../../lib/router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../../lib/bridge';
import { useLiveSessionStore } from '../../../stores/liveSessionStore';
import { useToastStore } from '../../../stores/toastStore';
import { fakeNative, providerConfig, SIGNED_IN } from '../../../test/fakeNative';
import { SessionDetailPage } from './SessionDetailPage';

const TRANSCRIPT = JSON.stringify({ uuid: 'u1', type: 'user', timestamp: '2025-03-09T10:00:00.000Z', message: { role: 'user', content: 'hello there' } }) + '\n';
const base = {
  id: 'r1',
  session_id: 's1',
  provider: 'claude-code',
  project_name: 'alpha',
  file_path: '/h/.claude/projects/alpha/s1.jsonl',
  file_size: 1536,
  session_start_time: 1_700_000_000_000,
  session_end_time: 1_700_000_600_000,
  duration_ms: 3_725_000,
  synced_to_server: 0,
};

function renderAt(row: Record<string, unknown> | null, extra: Record<string, unknown> = {}) {
  const n = fakeNative({
    execute_sql: ({ sql }: Record<string, unknown>) => {
      const s = String(sql);
      if (s.includes('FROM agent_sessions s') && s.includes('session_assessments')) return row ? [row] : [];
      return [];
    },
    get_session_content: TRANSCRIPT,
    scan_context_files: [],
    get_session_git_diff: [],
    load_config_command: {},
    ...extra,
  });
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  render(
    <QueryClientProvider client={client}>
      <MemoryRouter initialEntries={['/sessions/s1']}>
        <Routes>
          <Route path="/sessions/:sessionId" element={<SessionDetailPage />} />
        </Routes>
      </MemoryRouter>
    </QueryClientProvider>,
  );
  return n;
}

const tabs = () => screen.queryAllByRole('tab').map((t) => t.getAttribute('data-tab'));

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  useToastStore.setState({ toasts: [] });
  useLiveSessionStore.getState().clearAllActiveSessions();
  setTransport(null);
  vi.restoreAllMocks();
});

describe('SessionDetailPage', () => {
  it('a missing row shows "Session not found" with the way back', async () => {
    renderAt(null);
    expect(await screen.findByText('Session not found')).toBeTruthy();
    expect(screen.getByText('← Back to Sessions')).toBeTruthy();
  });

  it.each([
    [{}, ['transcript', 'metrics']],
    [{ cwd: '/w/alpha' }, ['transcript', 'metrics', 'context']],
    [{ cwd: '/w/alpha', first_commit_hash: 'a'.repeat(40), latest_commit_hash: 'b'.repeat(40) }, ['transcript', 'metrics', 'context', 'changes']],
    [{ ai_model_phase_analysis: '{"phases":[],"totalPhases":0}' }, ['transcript', 'phase-timeline', 'metrics']],
    [{ ai_model_phase_analysis: '{broken', ai_model_metadata: '[oops' }, ['transcript', 'metrics']],
  ])('tabs for %j', async (cols, expected) => {
    renderAt({ ...base, ...cols });
    expect(await screen.findByText('Session Detail')).toBeTruthy();
    expect(tabs()).toEqual(expected);
    expect(screen.getByText('1h 2m 5s')).toBeTruthy();
    expect(screen.getByText('1.5 KB')).toBeTruthy();
  });

  it('the metrics tab offers processing only without an AI summary, and shows a failed load', async () => {
    renderAt({ ...base, ai_model_summary: 'Did things' });
    fireEvent.click(await screen.findByRole('tab', { name: /Metrics/ }));
    expect(await screen.findByText('No Metrics Available')).toBeTruthy();
    expect(screen.queryByText('Process Session', { selector: '.btn-primary' })).toBeNull();
    expect(screen.getByText('AI Processed ✓')).toBeTruthy();
    cleanup();
    renderAt(base, {
      execute_sql: ({ sql }: Record<string, unknown>) => {
        const s = String(sql);
        if (s.includes('session_assessments')) return [base];
        if (s.includes('FROM session_metrics')) return [{ session_id: 's1', total_input_tokens: 5, context_improvement_tips: '[oops' }];
        return [];
      },
    });
    fireEvent.click(await screen.findByRole('tab', { name: /Metrics/ }));
    await waitFor(() => expect(screen.getByText(/^Failed to load metrics:/)).toBeTruthy());
  });

  it('the upload icon shows a failure, or queues the session again', async () => {
    renderAt({ ...base, sync_failed_reason: '', synced_to_server: 1 });
    fireEvent.click(await screen.findByTitle('Sync failed - Click to view error'));
    expect(useToastStore.getState().toasts.map((t) => [t.type, t.message, t.duration])).toEqual([['error', 'Unknown error', 10_000]]);
    cleanup();
    useToastStore.setState({ toasts: [] });

    const n = renderAt(base, {
      load_config_command: SIGNED_IN,
      load_provider_config_command: providerConfig({ syncMode: 'Metrics Only' }),
      execute_sql: ({ sql }: Record<string, unknown>) => {
        const s = String(sql);
        if (s.includes('session_assessments')) return [base];
        if (s.startsWith('SELECT provider, session_end_time')) return [{ provider: 'claude-code', session_end_time: null }];
        return [];
      },
    });
    fireEvent.click(await screen.findByTestId('sync-icon'));
    await waitFor(() => expect(useToastStore.getState().toasts).toHaveLength(2));
    expect(useToastStore.getState().toasts.map((t) => t.type)).toEqual(['success', 'warning']);
    expect(n.named('execute_sql').some((c) => String(c.args.sql).startsWith('UPDATE agent_sessions SET sync_failed_reason = NULL'))).toBe(true);
  });

  it('a change event for this session marks the changes tab until it is opened; the commit link opens it', async () => {
    renderAt({ ...base, cwd: '/w/alpha', first_commit_hash: 'a'.repeat(40), latest_commit_hash: 'b'.repeat(40) });
    const changes = await screen.findByRole('tab', { name: /Changes/ });
    act(() => window.__korvelDeliver!('session-updated', 'other'));
    expect(changes.getAttribute('title')).toBe('Changes');
    act(() => window.__korvelDeliver!('session-synced', { session_id: 's1' }));
    expect(changes.getAttribute('title')).toBe('New changes detected');
    fireEvent.click(screen.getByTitle(`View changes: ${'a'.repeat(40)} → ${'b'.repeat(40)}`));
    expect(changes.getAttribute('aria-selected')).toBe('true');
    expect(changes.getAttribute('title')).toBe('Changes');
  });

  it('opened with the focus nowhere (the card that had it is gone), the keyboard starts at its heading', async () => {
    (document.activeElement as HTMLElement | null)?.blur();
    renderAt(base);
    const heading = await screen.findByTestId('detail-heading');
    await waitFor(() => expect(document.activeElement).toBe(heading));
  });

  it.each([
    ['an ended', base.session_end_time, false, 'At commit aaaaaaa'],
    ['a running', null, true, 'Commits: aaaaaaa → UNSTAGED'],
  ])('%s session without commits: the unstaged offer only while it may still work', async (_, end, offered, line) => {
    renderAt({ ...base, session_end_time: end, cwd: '/w/alpha', first_commit_hash: 'a'.repeat(40), latest_commit_hash: 'a'.repeat(40) });
    const range = await screen.findByTestId('commit-range');
    expect(range.textContent).toBe(offered ? 'aaaaaaa → UNSTAGED' : 'aaaaaaa');
    expect(range.getAttribute('title')).toBe(offered ? `View unstaged changes from ${'a'.repeat(40)}` : 'No commits during this session');
    expect(range.tagName).toBe(offered ? 'BUTTON' : 'SPAN');
    // Where none was made, the header says where the session stood, not "Commits".
    expect(range.parentElement!.textContent).toBe(line);
  });

  // The native rule: two equal commits give the working tree, except for an
  // ended session read from history asked with its id. The page asks only
  // while its live rule (the one of the LIVE badge) holds.
  const WORK = [{ old_path: 'a.ts', new_path: 'a.ts', change_type: 'modified', hunks: [], stats: { additions: 17, deletions: 1 } }];
  const nativeDiff = (history: boolean) => (a: Record<string, unknown>) =>
    a.sessionId === 's1' && history && !a.isActive ? [] : WORK;
  const commit = 'c'.repeat(40);
  const dayAgo = Date.now() - 86_400_000;
  const NOT_LOOKED_AT = 'Uncommitted work is shown only while a session is live.';

  it.each<[string, Record<string, unknown>, boolean, boolean, string[], string]>([
    // label, row, read from history, a file of it written just now, badge, tab
    ['a session read from history that ended a day ago', { recorded_from_history: 1, session_end_time: dayAgo }, true, false, [], NOT_LOOKED_AT],
    ['a running session read from history', { recorded_from_history: 1, session_end_time: null }, true, false, ['17', '1'], '17 additions'],
    ['a session followed live that ended a day ago', { session_end_time: dayAgo }, false, false, [], NOT_LOOKED_AT],
    ['a session followed live, written to just now', { session_end_time: dayAgo }, false, true, ['17', '1'], '17 additions'],
    ['a session followed live whose last line came half a minute ago', { session_end_time: Date.now() - 30_000 }, false, false, ['17', '1'], '17 additions'],
  ])('%s: the Changes badge and tab come from the same answer', async (_label, over, history, written, badge, tabText) => {
    if (written) useLiveSessionStore.getState().markSessionActive('s1');
    const n = renderAt({ ...base, cwd: '/w/alpha', first_commit_hash: commit, latest_commit_hash: commit, ...over }, {
      get_session_git_diff: nativeDiff(history),
    });
    const changes = await screen.findByRole('tab', { name: /Changes/ });
    const live = badge.length > 0;
    if (live) await waitFor(() => expect(n.named('get_session_git_diff')).toHaveLength(1));
    await waitFor(() => expect([...changes.querySelectorAll('.badge')].map((b) => b.textContent)).toEqual(badge));
    fireEvent.click(changes);
    await screen.findByText(tabText, { exact: false });
    expect(screen.queryByText('Live Session - Showing All Changes') !== null).toBe(live);
    const asked = n.named('get_session_git_diff').map((c) => c.args);
    // Ended: the working tree is not the session's, so neither asks for it.
    expect(asked).toHaveLength(live ? 2 : 0);
    if (!live) return;
    const [forBadge, forTab] = asked;
    expect(forTab).toEqual(forBadge);
    expect(forTab).toMatchObject({ sessionId: 's1', isActive: true });
  });
});
