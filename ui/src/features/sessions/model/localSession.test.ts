import { describe, expect, it } from 'vitest';
import { localSessionsStatement } from '../api/localSessions';
import { toLocalSession } from './localSession';

const base = { id: 'r1', session_id: 's1', provider: 'codex', file_path: '/f', synced_to_server: 0 };

describe('toLocalSession', () => {
  it('applies the fallbacks of empty, zero and NULL columns', () => {
    const s = toLocalSession({ ...base, project_name: '', ai_model_quality_score: 0, file_size: null }, 0);
    expect(s).toMatchObject({
      projectName: 'Unknown Project',
      aiModelQualityScore: null,
      fileSize: 0,
      processingStatus: 'pending',
      assessmentStatus: 'not_started',
      createdAt: '1970-01-01T00:00:00.000Z',
      syncedToServer: false,
    });
    expect(s.metrics).toBeUndefined();
  });
  it('writes times as ISO text and carries metrics only with a leading value', () => {
    const s = toLocalSession({ ...base, session_end_time: 1_700_000_000_000, read_write_ratio: 0.5, used_plan_mode: 1 });
    expect(s.sessionEndTime).toBe('2023-11-14T22:13:20.000Z');
    expect(s.metrics).toMatchObject({ read_write_ratio: 0.5, used_plan_mode: true, used_todo_tracking: false });
  });
  it('an AI column that is not JSON leaves the row without it', () => {
    const s = toLocalSession({ ...base, ai_model_metadata: '{bad', ai_model_phase_analysis: '{"phases":[]}', ai_model_summary: 'ok' });
    expect(s.aiModelMetadata).toBeNull();
    expect(s.aiModelPhaseAnalysis).toEqual({ phases: [] });
    expect(s.aiModelSummary).toBe('ok');
  });
});

describe('localSessionsStatement', () => {
  it.each([
    [{}, '', []],
    [{ provider: 'codex' }, ' WHERE s.provider = ?', ['codex']],
    [{ provider: 'codex', projectId: 'p' }, ' WHERE s.provider = ? AND s.project_id = ?', ['codex', 'p']],
  ])('%j', (filters, where, params) => {
    const st = localSessionsStatement(filters);
    expect(st.sql.endsWith(`LEFT JOIN projects p ON s.project_id = p.id${where} ORDER BY s.session_end_time DESC NULLS LAST`)).toBe(true);
    expect(st.params).toEqual(params);
  });
  it('a limit keeps the order and takes the latest', () => {
    const st = localSessionsStatement({ provider: 'codex', limit: 5 });
    expect(st.sql.endsWith('ORDER BY s.session_end_time DESC NULLS LAST LIMIT ?')).toBe(true);
    expect(st.params).toEqual(['codex', 5]);
  });
});
