// The pipeline's requests, with a fake native side: which statements go
// out, in what order, with what arguments, and what a failure stops.
import { QueryClient } from '@tanstack/react-query';
import { act, render } from '@testing-library/react';
import fs from 'node:fs';
import path from 'node:path';
import { createElement } from 'react';
import { QueryClientProvider } from '@tanstack/react-query';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../../lib/bridge';
import { CoreMetricsListener } from '../components/CoreMetricsListener';
import { processSession } from './processSession';
import { COMPLETE_STATUS_SQL, INSERT_METRICS_SQL, SESSION_GIT_SQL, sessionRunRowsSql } from './sessionMetricsSql';

const TEXT = fs.readFileSync(path.join(__dirname, '../../transcripts/model/fixtures/claude-code.jsonl'), 'utf8');

type Call = { cmd: string; args: Record<string, unknown> };
let calls: Call[];
let answer: (c: Call) => unknown;

beforeEach(() => {
  calls = [];
  answer = () => [];
  setTransport(async (m) => {
    const c = JSON.parse(m) as Call;
    calls.push(c);
    try {
      return JSON.stringify({ ok: true, value: await answer(c) });
    } catch (e) {
      return JSON.stringify({ ok: false, error: String(e) });
    }
  });
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  setTransport(null);
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const sqlOf = (c: Call) => (c.cmd === 'execute_sql' ? (c.args.sql as string) : c.cmd);

describe('processSession', () => {
  it('asks for the diff of an ended session, then replaces the row and completes the session', async () => {
    answer = (c) =>
      c.args.sql === SESSION_GIT_SQL
        ? [{ cwd: '/p', first_commit_hash: 'a1', latest_commit_hash: 'b2', session_start_time: 0, session_end_time: 99 }]
        : c.cmd === 'get_session_git_diff'
          ? [{ new_path: 'x.ts', stats: { additions: 3, deletions: 1 } }]
          : [];
    await processSession('s1', 'claude-code', TEXT);
    expect(calls.map(sqlOf)).toEqual([SESSION_GIT_SQL, 'get_session_git_diff', INSERT_METRICS_SQL, COMPLETE_STATUS_SQL]);
    expect(calls[1].args).toEqual({ cwd: '/p', firstCommitHash: 'a1', latestCommitHash: 'b2', isActive: false, sessionStartTime: null, sessionEndTime: 99, sessionId: 's1' });
    const params = calls[2].args.params as unknown[];
    expect(INSERT_METRICS_SQL.match(/\?/g)).toHaveLength(63);
    expect(params).toHaveLength(63);
    expect(params.slice(1, 3)).toEqual(['s1', 'claude-code']);
    expect(params[39]).toBe(1); // git_total_files_changed
    expect(calls[3].args.params).toEqual([expect.any(Number), 's1']);
  });

  it('does not ask for a diff for providers whose metrics do not use one', async () => {
    const codex = fs.readFileSync(path.join(__dirname, '../../transcripts/model/fixtures/codex.jsonl'), 'utf8');
    await processSession('s2', 'codex', codex);
    expect(calls.map(sqlOf)).toEqual([INSERT_METRICS_SQL, COMPLETE_STATUS_SQL]);
  });

  it.each([
    ['an unknown provider', 'claude', TEXT, 'No processor found for provider: claude'],
    ['an empty transcript', 'claude-code', '  ', 'Content is empty'],
  ])('rejects %s and writes nothing', async (_n, provider, text, message) => {
    await expect(processSession('s3', provider, text)).rejects.toThrow(message);
    expect(calls.filter((c) => c.cmd === 'execute_sql' && c.args.sql !== SESSION_GIT_SQL)).toEqual([]);
    expect(console.error).toHaveBeenCalledWith('Failed to process session s3:', message);
  });

  it('a failed insert skips the status update and passes the error on', async () => {
    answer = (c) => {
      if (c.args.sql === INSERT_METRICS_SQL) throw 'database is locked';
      return [];
    };
    await expect(processSession('s4', 'claude-code', TEXT)).rejects.toBe('database is locked');
    expect(calls.map(sqlOf)).not.toContain(COMPLETE_STATUS_SQL);
  });
});

describe('<CoreMetricsListener/>', () => {
  it('processes a session one quiet period after "session-updated" and refreshes its views', async () => {
    vi.useFakeTimers();
    answer = (c) => {
      if (c.args.sql === sessionRunRowsSql(1)) return [{ provider: 'codex', file_path: '/f', session_id: 's9', core_metrics_status: 'pending' }];
      if (c.cmd === 'get_session_content') return fs.readFileSync(path.join(__dirname, '../../transcripts/model/fixtures/codex.jsonl'), 'utf8');
      return [];
    };
    const client = new QueryClient();
    const invalidate = vi.spyOn(client, 'invalidateQueries');
    const view = render(createElement(QueryClientProvider, { client }, createElement(CoreMetricsListener, { quietSeconds: 2 })));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(calls[0]).toMatchObject({ cmd: 'plugin:event|listen', args: { event: 'session-updated' } });
    act(() => window.__korvelDeliver?.('session-updated', 's9'));
    await act(() => vi.advanceTimersByTimeAsync(1999));
    expect(calls.map(sqlOf)).not.toContain(sessionRunRowsSql(1));
    await act(() => vi.advanceTimersByTimeAsync(1));
    await act(() => vi.advanceTimersByTimeAsync(50));
    expect(calls.map(sqlOf).slice(1)).toEqual([sessionRunRowsSql(1), 'get_session_content', INSERT_METRICS_SQL, COMPLETE_STATUS_SQL]);
    expect(calls.find((c) => c.cmd === 'get_session_content')!.args).toEqual({ provider: 'codex', filePath: '/f', sessionId: 's9' });
    expect(invalidate.mock.calls.map((c) => c[0]?.queryKey)).toEqual([['local-sessions'], ['session-metrics', 's9'], ['session-metadata', 's9']]);
    view.unmount();
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(calls[calls.length - 1].cmd).toBe('plugin:event|unlisten');
  });
});
