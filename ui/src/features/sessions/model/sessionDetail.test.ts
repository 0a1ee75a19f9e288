import { afterEach, describe, expect, it, vi } from 'vitest';
import type { SqlRow } from '../../../lib/types';
import { detailTabs, eventSessionId, sessionRepo, toSessionDetail, type SyncState } from './sessionDetail';

const row: SqlRow = {
  session_id: 's1',
  provider: 'codex',
  file_path: '/h/s1.jsonl',
  project_name: 'alpha',
  session_start_time: 1_700_000_000_000,
  session_end_time: 1_700_000_600_000,
  duration_ms: 600_000,
  file_size: 2048,
  cwd: '/w/alpha',
  git_branch: 'main',
  first_commit_hash: 'a'.repeat(40),
  latest_commit_hash: 'b'.repeat(40),
  synced_to_server: 0,
  sync_failed_reason: null,
  ai_model_summary: 'Did things',
  ai_model_quality_score: 82,
  assessment_rating: 'good',
  ai_model_phase_analysis: '{"phases":[],"totalPhases":0}',
  ai_model_metadata: '{"intent-extraction":{"primaryGoal":"x"}}',
};

afterEach(() => vi.restoreAllMocks());

describe('toSessionDetail', () => {
  it('reads a full row', () => {
    const d = toSessionDetail(row);
    expect(d).toMatchObject({
      source: { sessionId: 's1', provider: 'codex', filePath: '/h/s1.jsonl' },
      provider: 'codex',
      projectName: 'alpha',
      startTime: 1_700_000_000_000,
      endTime: 1_700_000_600_000,
      fileSize: 2048,
      firstCommit: 'a'.repeat(40),
      sync: 'unsynced',
      summary: 'Did things',
      qualityScore: 82,
      rating: 'good',
      aiMetadata: { 'intent-extraction': { primaryGoal: 'x' } },
    });
    expect(d.phases).not.toBeNull();
  });

  it('takes empty text as absent, a score of 0 as none, and a missing size as a metrics-only session', () => {
    const d = toSessionDetail({ ...row, provider: null, file_path: null, cwd: '', git_branch: '', project_name: '', ai_model_quality_score: 0, file_size: null, session_end_time: 'soon' });
    expect([d.cwd, d.gitBranch, d.projectName, d.qualityScore, d.fileSize, d.endTime]).toEqual([null, null, null, null, null, null]);
    // The transcript is not read without a provider and path; the header still names what the row holds.
    expect(d.source).toEqual({ sessionId: 's1', provider: null, filePath: null });
    expect([d.provider, d.filePath]).toEqual(['null', '']);
  });

  it.each<[SqlRow[string], SqlRow[string], SyncState, string | null]>([
    ['HTTP 500', 1, 'failed', 'HTTP 500'],
    ['', 0, 'failed', null],
    [null, 1, 'synced', null],
    [null, 0, 'unsynced', null],
    [null, true, 'unsynced', null],
  ])('upload: reason %j, synced %j reads %s', (reason, synced, state, shown) => {
    const d = toSessionDetail({ ...row, sync_failed_reason: reason, synced_to_server: synced });
    expect([d.sync, d.syncFailedReason]).toEqual([state, shown]);
  });

  it('leaves out a stored AI result that does not parse, once warned each', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const d = toSessionDetail({ ...row, ai_model_phase_analysis: '{broken', ai_model_metadata: '[oops' });
    expect([d.phases, d.aiMetadata]).toEqual([null, null]);
    expect(warn).toHaveBeenCalledTimes(2);
    expect(toSessionDetail({ ...row, ai_model_phase_analysis: '', ai_model_metadata: null }).aiMetadata).toBeNull();
    expect(warn).toHaveBeenCalledTimes(2);
  });
});

describe('the detail page around the row', () => {
  it.each<[unknown, string | undefined]>([
    ['s1', 's1'],
    [{ sessionId: 's1' }, 's1'],
    [{ session_id: 's1' }, 's1'],
    [{ sessionId: 7, session_id: 's1' }, undefined],
    [{}, undefined],
    [null, undefined],
    [42, undefined],
  ])('event payload %j is about %s', (payload, id) => {
    expect(eventSessionId(payload)).toBe(id);
  });

  it('the repository comes from the linked project when it names one', () => {
    expect(sessionRepo({ github_repo: 'https://example.com/a/b' })).toBe('https://example.com/a/b');
    expect(sessionRepo({ github_repo: '' })).toBeNull();
    expect(sessionRepo(null)).toBeNull();
  });

  it('changes need a directory and a first commit', () => {
    expect(detailTabs({ phases: null, cwd: null, firstCommit: 'a' })).toEqual(['transcript', 'metrics']);
    expect(detailTabs({ phases: null, cwd: '/w', firstCommit: 'a' })).toEqual(['transcript', 'metrics', 'context', 'changes']);
  });
});
