// The session list's statements against a real database (the headless host).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../../lib/bridge';
import { executeSql, invokeCommand } from '../../../lib/commands';
import { HAVE_HEADLESS, HEADLESS_BIN, HeadlessHost, seedStore } from '../../../test/headlessHost';
import { loadBulkTargets, loadFirstPage, loadLocalSessions } from './localSessions';
import { queueSessionUpload } from './sessionActions';
import { loadSessionRow } from './sessionDetail';

if (!HAVE_HEADLESS) console.warn(`Skipping the session list database tests: no headless host at ${HEADLESS_BIN}`);

let host: HeadlessHost;
let home: string;

const HOUR = 3_600_000;
const now = Date.now();
const today = new Date(new Date(now).getFullYear(), new Date(now).getMonth(), new Date(now).getDate()).getTime();

async function insert(id: string, cols: Record<string, unknown>) {
  const all = { id: `row-${id}`, session_id: id, provider: 'claude-code', project_name: 'proj', file_name: `${id}.jsonl`, file_path: `/x/${id}.jsonl`, file_size: 10, created_at: 1, uploaded_at: 1, ...cols };
  // As the recorder writes it: the page's SQL may not add a session.
  seedStore(home, `INSERT INTO agent_sessions (${Object.keys(all).join(', ')}) VALUES (${Object.keys(all).map(() => '?').join(', ')})`,
    Object.values(all));
}

describe.skipIf(!HAVE_HEADLESS)('session list statements in a real database', () => {
  beforeAll(async () => {
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-sessions-'));
    host = new HeadlessHost(home);
    setTransport(host.transport);
    vi.spyOn(console, 'log').mockImplementation(() => {});
    await executeSql("INSERT INTO projects (id, name, cwd, type, created_at, updated_at) VALUES ('p1', 'Linked', '/w', 'generic', 1, 1)");
    // Yesterday afternoon without an end; today; three days ago; a bad AI row; codex in the project.
    await insert('open-yesterday', { session_start_time: today - 9 * HOUR, session_end_time: null });
    await insert('today', { session_start_time: today + 60_000, session_end_time: Math.min(now, today + 2 * 60_000), ai_model_quality_score: 0 });
    await insert('old', { session_start_time: now - 72 * HOUR, session_end_time: now - 71 * HOUR });
    await insert('bad-json', { session_start_time: now - 100 * HOUR, session_end_time: now - 99 * HOUR, ai_model_metadata: '{broken', ai_model_summary: 'kept' });
    await insert('codex', { provider: 'codex', project_id: 'p1', project_name: '', session_start_time: now - 200 * HOUR, session_end_time: now - 199 * HOUR });
    await insert('unlinked', { project_name: '', session_start_time: now - 300 * HOUR, session_end_time: now - 299 * HOUR });
  });
  afterAll(async () => {
    setTransport(null);
    await host?.close();
    fs.rmSync(home, { recursive: true, force: true });
  });

  it('orders by end time with open sessions last and keeps a row whose AI JSON is broken', async () => {
    const all = await loadLocalSessions();
    expect(all.map((s) => s.sessionId)).toEqual(['today', 'old', 'bad-json', 'codex', 'unlinked', 'open-yesterday']);
    const bad = all.find((s) => s.sessionId === 'bad-json')!;
    expect(bad.aiModelMetadata).toBeNull();
    expect(bad.aiModelSummary).toBe('kept');
    expect(all.find((s) => s.sessionId === 'codex')!.projectName).toBe('Linked');
    expect(all.find((s) => s.sessionId === 'unlinked')!.projectName).toBe('Unknown Project');
    expect(all.find((s) => s.sessionId === 'today')!.aiModelQualityScore).toBeNull();
  });

  it.each([
    [{ option: 'today' }, ['today']],
    [{ option: 'yesterday' }, ['open-yesterday']],
    [{ option: 'all' }, ['today', 'old', 'bad-json', 'codex', 'unlinked', 'open-yesterday']],
  ])('date filter %j', async (dateFilter, ids) => {
    expect((await loadLocalSessions({ dateFilter })).map((s) => s.sessionId)).toEqual(ids);
    // The first page's count sits in the same statement, its parameters bound ahead of the list's.
    const first = await loadFirstPage({ dateFilter });
    expect(first.rows.map((s) => s.sessionId)).toEqual(ids);
    expect(first.total).toBe(ids.length);
  });

  it('pages with limit and offset agree with the whole list; provider and project narrow the count', async () => {
    const whole = (await loadLocalSessions()).map((s) => s.sessionId);
    const paged = [
      ...(await loadLocalSessions({ limit: 4 })),
      ...(await loadLocalSessions({ limit: 4, offset: 4 })),
    ].map((s) => s.sessionId);
    expect(paged).toEqual(whole);
    expect((await loadFirstPage({ provider: 'codex' })).total).toBe(1);
    expect((await loadFirstPage({ projectId: 'p1', dateFilter: { option: 'all' } })).total).toBe(1);
    expect((await loadFirstPage({ provider: 'claude-code' })).total).toBe(5);
    expect((await loadBulkTargets({ provider: 'claude-code' })).map((t) => t.sessionId)).toEqual(whole.filter((id) => id !== 'codex'));
  });

  it('the list query pages through the end-time index', async () => {
    const plan = await executeSql<{ detail: string }>(
      'EXPLAIN QUERY PLAN SELECT s.session_id FROM agent_sessions s WHERE s.provider = ? ORDER BY s.session_end_time DESC NULLS LAST LIMIT 50',
      ['codex'],
    );
    expect(plan.map((r) => r.detail).join(' ')).toContain('agent_sessions_provider_end_time_idx');
    expect(plan.map((r) => r.detail).join(' ')).not.toContain('TEMP B-TREE');
  });

  describe('re-queueing an upload', () => {
    beforeEach(async () => {
      await executeSql("UPDATE agent_sessions SET synced_to_server = 1, sync_failed_reason = 'HTTP 500' WHERE session_id IN ('old', 'open-yesterday')");
    });
    const config = (syncMode: string) =>
      invokeCommand('save_provider_config_command', {
        providerId: 'claude-code',
        config: { enabled: true, homeDirectory: '~/.claude', projectSelection: 'ALL', selectedProjects: [], lastScanned: null, syncMode },
      } as never);

    it('clears the reason and marks the session unsynced, and says when it has no end yet', async () => {
      await config('Metrics Only');
      expect(await queueSessionUpload('old', true)).toEqual({ kind: 'queued', provider: 'claude-code', ended: true });
      const row = await loadSessionRow('old');
      expect([row.sync_failed_reason, row.synced_to_server]).toEqual([null, 0]);
      expect(await queueSessionUpload('open-yesterday', true)).toMatchObject({ kind: 'queued', ended: false });
    });

    it('changes nothing signed out, for a missing session, or with sync mode Nothing', async () => {
      await config('Nothing');
      expect(await queueSessionUpload('old', false)).toEqual({ kind: 'signed-out' });
      expect(await queueSessionUpload('nope', true)).toEqual({ kind: 'not-found' });
      expect(await queueSessionUpload('old', true)).toEqual({ kind: 'sync-off', provider: 'claude-code' });
      const row = await loadSessionRow('old');
      expect([row.sync_failed_reason, row.synced_to_server]).toEqual(['HTTP 500', 1]);
    });
  });

  it('a missing session row reads "Session not found"', async () => {
    await expect(loadSessionRow('nope')).rejects.toThrow('Session not found');
  });
});
