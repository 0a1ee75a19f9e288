// The pipeline against a real database: the native headless host, with a
// home of its own, answers the same execute_sql / get_session_content /
// get_session_git_diff requests the window sends. The host is found through
// KORVEL_HEADLESS_BIN (else <repo>/build/korvel-headless); without it these
// tests are skipped.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../../lib/bridge';
import { HAVE_HEADLESS, HEADLESS_BIN, HeadlessHost, seedStore, sessionDir } from '../../../test/headlessHost';
import { executeSql } from '../../../lib/commands';
import { GOLDEN_CASES, VOLATILE_COLUMNS } from '../model/goldenCases';
import { processSessionsInSlices } from './bulkProcess';
import { runCoreMetricsForSession } from './coreMetricsListener';
import { ProcessorRegistry } from '../model/providers';
import { processSession } from './processSession';
import { saveSessionMetricsBatch } from './sessionMetricsSql';


const FEATURES = path.join(__dirname, '../..');
const METRICS = path.join(__dirname, '..');
const BIN = HEADLESS_BIN;
const HAVE_BIN = HAVE_HEADLESS;
if (!HAVE_BIN)
  console.warn(`Skipping the core-metrics database tests: no headless host at ${BIN} (build korvel-headless or set KORVEL_HEADLESS_BIN)`);

let host: HeadlessHost;
let home: string;

async function recordSession(sessionId: string, provider: string, text: string, extra: Record<string, unknown> = {}): Promise<string> {
  const file = path.join(sessionDir(home, provider), `${sessionId}.jsonl`);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
  const cols = { id: `row-${sessionId}`, provider, project_name: 'proj', session_id: sessionId, file_name: path.basename(file),
    file_path: file, file_size: text.length, created_at: 1, uploaded_at: 1, synced_to_server: 1, ...extra };
  // As the recorder writes it: the page's SQL may not add a session.
  seedStore(home, `INSERT INTO agent_sessions (${Object.keys(cols).join(', ')}) VALUES (${Object.keys(cols).map(() => '?').join(', ')})`,
    Object.values(cols));
  return file;
}

const metricsRow = async (sessionId: string) => (await executeSql('SELECT * FROM session_metrics WHERE session_id = ?', [sessionId]))[0];
const sessionRow = async (sessionId: string) =>
  (await executeSql('SELECT core_metrics_status, core_metrics_processed_at, synced_to_server FROM agent_sessions WHERE session_id = ?', [sessionId]))[0];

function withoutVolatile(row: Record<string, unknown>): Record<string, unknown> {
  const out = { ...row };
  for (const c of VOLATILE_COLUMNS) delete out[c];
  return out;
}

function golden(name: string, sessionId: string): Record<string, unknown> {
  const g = JSON.parse(fs.readFileSync(path.join(METRICS, 'model/fixtures', `${name}.row.json`), 'utf8'));
  return withoutVolatile({ ...g, session_id: sessionId });
}

/** A repository whose two commits change src/date.ts by +10/-2 and add a five-line src/date.test.ts. */
function makeRepo(dir: string): { first: string; latest: string } {
  const git = (...a: string[]) => execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@t', ...a], { cwd: dir }).toString().trim();
  fs.mkdirSync(path.join(dir, 'src'), { recursive: true });
  git('init', '-q');
  fs.writeFileSync(path.join(dir, 'src/date.ts'), 'l1\nl2\nl3\nl4\n');
  git('add', '.');
  git('commit', '-q', '-m', 'one');
  const first = git('rev-parse', 'HEAD');
  fs.writeFileSync(path.join(dir, 'src/date.ts'), 'l1\nl2\n' + Array.from({ length: 10 }, (_, i) => `n${i}\n`).join(''));
  fs.writeFileSync(path.join(dir, 'src/date.test.ts'), 't1\nt2\nt3\nt4\nt5\n');
  git('add', '.');
  git('commit', '-q', '-m', 'two');
  return { first, latest: git('rev-parse', 'HEAD') };
}

describe.skipIf(!HAVE_BIN)('core metrics in a real database', () => {
  beforeAll(async () => {
    home = fs.mkdtempSync(path.join(os.tmpdir(), 'korvel-metrics-'));
    host = new HeadlessHost(home);
    setTransport(host.transport);
    await executeSql('SELECT 1'); // the store is made before rows are written beside the host
  });
  afterAll(async () => {
    setTransport(null);
    await host?.close();
    fs.rmSync(home, { recursive: true, force: true });
  });

  it.each(GOLDEN_CASES)('stores the golden row of $name and completes the session', async (c) => {
    const sessionId = `db-${c.name}`;
    const text = fs.readFileSync(path.join(FEATURES, c.file), 'utf8');
    let extra = {};
    if (c.gitDiff) {
      const repo = path.join(home, `repo-${c.name}`);
      const { first, latest } = makeRepo(repo);
      extra = { cwd: repo, first_commit_hash: first, latest_commit_hash: latest, session_start_time: 1000, session_end_time: 2000 };
    }
    await recordSession(sessionId, c.provider, text, extra);
    const before = Date.now();
    await processSession(sessionId, c.provider, text);
    const row = await metricsRow(sessionId);
    expect(withoutVolatile(row)).toEqual(golden(c.name, sessionId));
    expect(row.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(row.timestamp).toBe(row.created_at);
    const s = await sessionRow(sessionId);
    expect(s.core_metrics_status).toBe('completed');
    expect(s.synced_to_server).toBe(0);
    expect(s.core_metrics_processed_at as number).toBeGreaterThanOrEqual(before);
  });

  it('replaces the row on a second run, with a new id', async () => {
    const c = GOLDEN_CASES[0];
    const text = fs.readFileSync(path.join(FEATURES, c.file), 'utf8');
    await recordSession('db-twice', c.provider, text);
    await processSession('db-twice', c.provider, text);
    const first = await metricsRow('db-twice');
    await processSession('db-twice', c.provider, text);
    const rows = await executeSql('SELECT id FROM session_metrics WHERE session_id = ?', ['db-twice']);
    expect(rows).toHaveLength(1);
    expect(rows[0].id).not.toBe(first.id);
  });

  it('leaves a transcript without messages pending and writes no row', async () => {
    const text = '{"type":"user","uuid":"u1","timestamp":"2026-01-01T00:00:00Z","isMeta":true,"message":{"role":"user","content":"x"}}\n';
    await recordSession('db-empty', 'claude-code', text);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await processSession('db-empty', 'claude-code', text);
    vi.restoreAllMocks();
    expect(await metricsRow('db-empty')).toBeUndefined();
    expect((await sessionRow('db-empty')).core_metrics_status).toBe('pending');
  });

  it('stores the other metrics when the diff is refused (no latest commit)', async () => {
    const c = GOLDEN_CASES.find((x) => x.gitDiff)!;
    const text = fs.readFileSync(path.join(FEATURES, c.file), 'utf8');
    const repo = path.join(home, 'repo-no-latest');
    const { first } = makeRepo(repo);
    await recordSession('db-no-latest', c.provider, text, { cwd: repo, first_commit_hash: first });
    await processSession('db-no-latest', c.provider, text);
    const row = await metricsRow('db-no-latest');
    expect(row.git_total_files_changed).toBeNull();
    expect(row.total_input_tokens).toBe(8005);
  });

  it('runs the listener step end to end: row, transcript through get_session_content, pipeline', async () => {
    const c = GOLDEN_CASES[1];
    const text = fs.readFileSync(path.join(FEATURES, c.file), 'utf8');
    await recordSession('db-listener', c.provider, text);
    await runCoreMetricsForSession('db-listener');
    expect(withoutVolatile(await metricsRow('db-listener'))).toEqual(golden(c.name, 'db-listener'));
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    await runCoreMetricsForSession('db-missing');
    expect(err).toHaveBeenCalledWith('Session db-missing not found in database');
    vi.restoreAllMocks();
  });

  it('writes several sessions in one batch as it writes each on its own', async () => {
    const cases = GOLDEN_CASES.filter((c) => !c.gitDiff);
    const writes = [];
    for (const c of cases) {
      const sessionId = `db-batch-${c.name}`;
      const text = fs.readFileSync(path.join(FEATURES, c.file), 'utf8');
      await recordSession(sessionId, c.provider, text);
      const ctx = { sessionId, tenantId: 'local', userId: 'local', provider: c.provider };
      writes.push({ sessionId, providerId: c.provider, results: new ProcessorRegistry().getProcessor(c.provider)!.process(text, ctx).results });
    }
    await saveSessionMetricsBatch(writes);
    for (const c of cases) {
      const sessionId = `db-batch-${c.name}`;
      expect(withoutVolatile(await metricsRow(sessionId))).toEqual(golden(c.name, sessionId));
      expect((await sessionRow(sessionId)).core_metrics_status).toBe('completed');
    }
  });

  it('a bulk pass goes on past a session whose file is gone and reports progress', async () => {
    const text = fs.readFileSync(path.join(FEATURES, GOLDEN_CASES[0].file), 'utf8');
    const good = await recordSession('db-bulk-1', 'claude-code', text);
    const gone = await recordSession('db-bulk-2', 'claude-code', text);
    fs.rmSync(gone);
    const progress: number[] = [];
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const out = await processSessionsInSlices(
      [
        { provider: 'claude-code', file_path: gone, session_id: 'db-bulk-2', core_metrics_status: 'pending' },
        { provider: 'claude-code', file_path: good, session_id: 'db-bulk-1', core_metrics_status: 'pending' },
      ],
      { onProgress: (p) => progress.push(p.done) },
    );
    vi.restoreAllMocks();
    expect(progress).toEqual([0, 1, 2]);
    expect(out.failed).toBe(1);
    expect(out.errors[0].sessionId).toBe('db-bulk-2');
    expect((await sessionRow('db-bulk-1')).core_metrics_status).toBe('completed');
    expect((await sessionRow('db-bulk-2')).core_metrics_status).toBe('pending');
  });
});
