import { queryOptions, useQuery, useQueryClient } from '@tanstack/react-query';
import { executeSql } from '../../../lib/commands';
import { errorText } from '../../../lib/errors';
import type { JsonValue } from '../../../lib/types';
import { toLocalSession, type LocalSession } from '../model/localSession';

export interface LocalSessionFilters {
  provider?: string;
  projectId?: string;
  // The date window is applied by the session list's filters; not read here yet.
  dateFilter?: { option: string; range?: { from: string; to: string } };
  /** Only the latest this many. */
  limit?: number;
}

export const LOCAL_SESSIONS_KEY = ['local-sessions'] as const;
export const localSessionsKey = (f: LocalSessionFilters = {}) =>
  f.limit === undefined
    ? ([...LOCAL_SESSIONS_KEY, f.provider, f.projectId, f.dateFilter] as const)
    : ([...LOCAL_SESSIONS_KEY, f.provider, f.projectId, f.dateFilter, f.limit] as const);

const SELECT = `SELECT s.*, s.project_id, COALESCE(p.name, s.project_name) as project_name,
  m.response_latency_ms, m.task_completion_time_ms, m.read_write_ratio, m.input_clarity_score,
  m.task_success_rate, m.iteration_count, m.process_quality_score, m.used_plan_mode,
  m.used_todo_tracking, m.interruption_rate, m.session_length_minutes, m.error_count, m.fatal_errors,
  a.rating as assessment_rating
FROM agent_sessions s
LEFT JOIN session_metrics m ON s.session_id = m.session_id
LEFT JOIN session_assessments a ON s.session_id = a.session_id
LEFT JOIN projects p ON s.project_id = p.id`;

export function localSessionsStatement(f: LocalSessionFilters = {}): { sql: string; params: JsonValue[] } {
  const where: string[] = [];
  const params: JsonValue[] = [];
  if (f.provider) {
    where.push('s.provider = ?');
    params.push(f.provider);
  }
  if (f.projectId) {
    where.push('s.project_id = ?');
    params.push(f.projectId);
  }
  let sql = `${SELECT}${where.length ? ` WHERE ${where.join(' AND ')}` : ''} ORDER BY s.session_end_time DESC NULLS LAST`;
  if (f.limit !== undefined) {
    sql += ' LIMIT ?';
    params.push(Math.max(0, Math.floor(f.limit)));
  }
  return { sql, params };
}

export async function loadLocalSessions(f: LocalSessionFilters = {}): Promise<LocalSession[]> {
  const { sql, params } = localSessionsStatement(f);
  const rows = await executeSql(sql, params);
  const sessions = rows.map((r) => toLocalSession(r));
  console.log(`[useLocalSessions] Loaded ${sessions.length} sessions from database`);
  return sessions;
}

export const localSessionsQuery = (f: LocalSessionFilters = {}) =>
  queryOptions({ queryKey: localSessionsKey(f), queryFn: () => loadLocalSessions(f) });

export function useLocalSessions(f: LocalSessionFilters = {}) {
  const q = useQuery(localSessionsQuery(f));
  return {
    sessions: q.data ?? [],
    loading: q.isLoading,
    error: q.error ? errorText(q.error) : null,
    refresh: () => q.refetch(),
  };
}

export function useInvalidateLocalSessions() {
  const client = useQueryClient();
  return () => client.invalidateQueries({ queryKey: LOCAL_SESSIONS_KEY });
}

// The dashboard's figures without reading every row: with thousands of
// sessions the full list costs tens of megabytes on both sides of the bridge.
export interface SessionTotals {
  count: number;
  totalDurationMs: number;
}

export async function loadSessionTotals(): Promise<SessionTotals> {
  const rows = await executeSql<{ count: number; total: number | null }>(
    'SELECT COUNT(*) AS count, SUM(COALESCE(duration_ms, 0)) AS total FROM agent_sessions',
  );
  return { count: rows[0]?.count ?? 0, totalDurationMs: rows[0]?.total ?? 0 };
}

export const sessionTotalsQuery = () =>
  queryOptions({ queryKey: [...LOCAL_SESSIONS_KEY, 'totals'], queryFn: loadSessionTotals });

export function useSessionTotals() {
  return useQuery(sessionTotalsQuery());
}
