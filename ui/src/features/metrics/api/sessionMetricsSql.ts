// Every statement the core-metrics pipeline sends through execute_sql.
import { executeSql, invokeCommand } from '../../../lib/commands';
import { PACKED_ENCODING } from '../../../lib/packedText';
import type { JsonValue } from '../../../lib/types';
import { buildSessionMetricsRow, rowValues, SESSION_METRICS_COLUMNS } from '../model/row';
import type { GitDiffData, MetricResult } from '../model/types';

export const LISTENER_SESSION_SQL =
  'SELECT provider, file_path, session_id, core_metrics_status FROM agent_sessions WHERE session_id = ? LIMIT 1';
export const SESSION_GIT_SQL =
  'SELECT cwd, first_commit_hash, latest_commit_hash, session_start_time, session_end_time FROM agent_sessions WHERE session_id = ?';
export const INSERT_METRICS_SQL =
  `INSERT OR REPLACE INTO session_metrics (${SESSION_METRICS_COLUMNS.join(', ')}) VALUES (` +
  SESSION_METRICS_COLUMNS.map(() => '?').join(', ') +
  ')';
export const COMPLETE_STATUS_SQL =
  "UPDATE agent_sessions SET core_metrics_status = 'completed', core_metrics_processed_at = ?, synced_to_server = CASE synced_to_server WHEN 2 THEN 2 ELSE 0 END WHERE session_id = ?";

export interface ListenerSessionRow {
  provider: string;
  file_path: string;
  session_id: string;
  core_metrics_status: string | null;
}

export async function readListenerSession(sessionId: string): Promise<ListenerSessionRow | undefined> {
  const rows = await executeSql<ListenerSessionRow>(LISTENER_SESSION_SQL, [sessionId]);
  return rows[0];
}

interface GitRow {
  cwd: string | null;
  first_commit_hash: string | null;
  latest_commit_hash: string | null;
  session_start_time: number | null;
  session_end_time: number | null;
}

const nonEmpty = (v: unknown): v is string => typeof v === 'string' && v !== '';
const timeOrNull = (v: unknown) => (typeof v === 'number' && v !== 0 ? v : null);

/** The session's changed files, or none; a failure only costs the git-diff metrics. */
export async function fetchGitDiffData(sessionId: string): Promise<GitDiffData | undefined> {
  try {
    const [row] = await executeSql<GitRow>(SESSION_GIT_SQL, [sessionId]);
    return await gitDiffOfRow(sessionId, row);
  } catch (e) {
    console.warn('Failed to fetch git diff for metrics processing:', e);
    return undefined;
  }
}

/** fetchGitDiffData with the session's git columns already read. */
export async function gitDiffOfRow(sessionId: string, row: GitRow | undefined): Promise<GitDiffData | undefined> {
  try {
    if (!row || !nonEmpty(row.cwd) || !nonEmpty(row.first_commit_hash)) return undefined;
    // The native side refuses a diff without a latest commit; not asking gives the same result.
    if (!nonEmpty(row.latest_commit_hash)) return undefined;
    const active = timeOrNull(row.session_end_time) === null;
    const diff = await invokeCommand('get_session_git_diff', {
      cwd: row.cwd,
      firstCommitHash: row.first_commit_hash,
      latestCommitHash: row.latest_commit_hash,
      isActive: active,
      sessionStartTime: timeOrNull(row.session_start_time),
      sessionEndTime: timeOrNull(row.session_end_time),
      sessionId,
    });
    if (!Array.isArray(diff) || diff.length === 0) return undefined;
    return { files: diff.map((f) => ({ path: f.new_path, stats: f.stats })), isUnstaged: active };
  } catch (e) {
    console.warn('Failed to fetch git diff for metrics processing:', e);
    return undefined;
  }
}

const INSERT_PREFIX = 'INSERT OR REPLACE INTO session_metrics (';

/** The column list of an insert text, as the self-check reads it. */
export function insertColumns(sql: string): string[] {
  const start = sql.indexOf(INSERT_PREFIX);
  const end = sql.indexOf(') VALUES');
  if (start === -1 || end === -1) return [];
  return sql
    .slice(start + INSERT_PREFIX.length, end)
    .split(',')
    .map((c) => c.trim())
    .filter((c) => c !== '');
}

/** Replaces the session's row, then marks its core metrics completed and not yet uploaded. */
export async function saveSessionMetrics(sessionId: string, providerId: string, results: MetricResult[]): Promise<void> {
  const values: JsonValue[] = rowValues(buildSessionMetricsRow(sessionId, providerId, results));
  const columns = insertColumns(INSERT_METRICS_SQL);
  if (columns.length !== values.length) {
    console.error('[ERROR] Column/param mismatch!');
    console.error('[ERROR] Columns:', columns);
  }
  await executeSql(INSERT_METRICS_SQL, values);
  await executeSql(COMPLETE_STATUS_SQL, [Date.now(), sessionId]);
}

export interface MetricsWrite {
  sessionId: string;
  providerId: string;
  results: MetricResult[];
}

const placeholders = (n: number) => '(' + Array.from({ length: n }, () => '?').join(', ') + ')';

/** The insert of `rows` metrics rows in one statement. */
export function insertMetricsSql(rows: number): string {
  const one = placeholders(SESSION_METRICS_COLUMNS.length);
  return `INSERT OR REPLACE INTO session_metrics (${SESSION_METRICS_COLUMNS.join(', ')}) VALUES ` + Array.from({ length: rows }, () => one).join(', ');
}

/** The completion of `rows` sessions in one statement. */
export function completeStatusSql(rows: number): string {
  return COMPLETE_STATUS_SQL.replace('WHERE session_id = ?', `WHERE session_id IN ${placeholders(rows)}`);
}

/** saveSessionMetrics for several sessions in two statements (one alone goes as saveSessionMetrics does). */
export async function saveSessionMetricsBatch(writes: MetricsWrite[]): Promise<void> {
  if (writes.length === 0) return;
  if (writes.length === 1) return saveSessionMetrics(writes[0].sessionId, writes[0].providerId, writes[0].results);
  const values: JsonValue[] = [];
  for (const w of writes) values.push(...rowValues(buildSessionMetricsRow(w.sessionId, w.providerId, w.results)));
  await executeSql(insertMetricsSql(writes.length), values);
  await executeSql(completeStatusSql(writes.length), [Date.now(), ...writes.map((w) => w.sessionId)]);
}

/** What the listener reads of a session: its row and its git columns. */
export type SessionRunRow = ListenerSessionRow & GitRow;

// Most sessions read in one statement.
export const ROW_BATCH = 16;

/** The read of `rows` sessions' rows in one statement. */
export function sessionRunRowsSql(rows: number): string {
  return (
    'SELECT provider, file_path, session_id, core_metrics_status, cwd, first_commit_hash, latest_commit_hash, ' +
    `session_start_time, session_end_time FROM agent_sessions WHERE session_id IN ${placeholders(rows)}`
  );
}

/** The rows of several sessions in one statement, by session id; a session not recorded has none. */
export async function readSessionRunRows(sessionIds: readonly string[]): Promise<Map<string, SessionRunRow>> {
  const out = new Map<string, SessionRunRow>();
  for (let i = 0; i < sessionIds.length; i += ROW_BATCH) {
    const ids = sessionIds.slice(i, i + ROW_BATCH);
    const rows = await executeSql<SessionRunRow>(sessionRunRowsSql(ids.length), ids);
    for (const r of rows) if (typeof r.session_id === 'string' && ids.includes(r.session_id) && !out.has(r.session_id)) out.set(r.session_id, r);
  }
  return out;
}

export function readSessionContent(row: ListenerSessionRow): Promise<string> {
  return invokeCommand('get_session_content', {
    provider: row.provider,
    filePath: row.file_path,
    sessionId: row.session_id,
  });
}

/** The session's transcript packed (gzip, Base64), for a worker to unpack. */
export function readSessionContentPacked(row: ListenerSessionRow): Promise<string> {
  return invokeCommand('get_session_content', {
    provider: row.provider,
    filePath: row.file_path,
    sessionId: row.session_id,
    encoding: PACKED_ENCODING,
  });
}
