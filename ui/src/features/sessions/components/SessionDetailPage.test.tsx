import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router-dom';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../../lib/bridge';
import { fakeNative } from '../../../test/fakeNative';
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
});
