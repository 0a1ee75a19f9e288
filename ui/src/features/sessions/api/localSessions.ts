import {
  infiniteQueryOptions,
  keepPreviousData,
  queryOptions,
  useInfiniteQuery,
  useQuery,
  useQueryClient,
  type QueryClient,
} from '@tanstack/react-query';
import { useCallback, useMemo } from 'react';
import { executeSql } from '../../../lib/commands';
import { errorText } from '../../../lib/errors';
import type { JsonValue } from '../../../lib/types';
import { dateWindow, type DateFilter } from '../model/dateFilter';
import { toLocalSession, type LocalSession } from '../model/localSession';
import type { BulkTarget } from '../model/bulk';

export interface LocalSessionFilters {
  provider?: string;
  projectId?: string;
  dateFilter?: DateFilter;
  /** Only the latest this many. */
  limit?: number;
  /** Rows to skip before the first (with a limit). */
  offset?: number;
}

export const LOCAL_SESSIONS_KEY = ['local-sessions'] as const;
export const localSessionsKey = (f: LocalSessionFilters = {}) =>
  f.limit === undefined
    ? ([...LOCAL_SESSIONS_KEY, f.provider, f.projectId, f.dateFilter] as const)
    : ([...LOCAL_SESSIONS_KEY, f.provider, f.projectId, f.dateFilter, f.limit] as const);

const COLUMNS = `s.*, s.project_id, COALESCE(p.name, s.project_name) as project_name,
  m.response_latency_ms, m.task_completion_time_ms, m.read_write_ratio, m.input_clarity_score,
  m.task_success_rate, m.iteration_count, m.process_quality_score, m.used_plan_mode,
  m.used_todo_tracking, m.interruption_rate, m.session_length_minutes, m.error_count, m.fatal_errors,
  a.rating as assessment_rating`;
const FROM = `FROM agent_sessions s
LEFT JOIN session_metrics m ON s.session_id = m.session_id
LEFT JOIN session_assessments a ON s.session_id = a.session_id
LEFT JOIN projects p ON s.project_id = p.id`;

const ORDER = ' ORDER BY s.session_end_time DESC NULLS LAST';

/** A date filter as an SQL condition on the session's end time, else its start time. */
export function buildDateFilterClause(f: DateFilter | undefined, now: Date = new Date()): { sql: string; params: number[] } | null {
  const w = dateWindow(f, now);
  if (!w) return null;
  if (w.kind === 'lower')
    return {
      sql: '(s.session_end_time >= ? OR (s.session_end_time IS NULL AND s.session_start_time >= ?))',
      params: [w.from, w.from],
    };
  const lt = w.inclusiveEnd ? '<=' : '<';
  return {
    sql: `((s.session_end_time >= ? AND s.session_end_time ${lt} ?) OR (s.session_end_time IS NULL AND s.session_start_time >= ? AND s.session_start_time ${lt} ?))`,
    params: [w.from, w.to, w.from, w.to],
  };
}

function whereClause(f: LocalSessionFilters, now: Date): { sql: string; params: JsonValue[] } {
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
  const date = buildDateFilterClause(f.dateFilter, now);
  if (date) {
    where.push(date.sql);
    params.push(...date.params);
  }
  return { sql: where.length ? ` WHERE ${where.join(' AND ')}` : '', params };
}

export function localSessionsStatement(f: LocalSessionFilters = {}, now: Date = new Date()): { sql: string; params: JsonValue[] } {
  return listStatement(f, now, false);
}

// With `withTotal`, each row also carries the number of sessions under the
// filters as `list_total`: an uncorrelated subquery, counted once for the statement.
function listStatement(f: LocalSessionFilters, now: Date, withTotal: boolean): { sql: string; params: JsonValue[] } {
  const w = whereClause(f, now);
  const total = withTotal ? `(SELECT COUNT(*) FROM agent_sessions s${w.sql}) AS list_total, ` : '';
  let sql = `SELECT ${total}${COLUMNS} ${FROM}${w.sql}${ORDER}`;
  const params = withTotal ? [...w.params, ...w.params] : [...w.params];
  if (f.limit !== undefined) {
    sql += ' LIMIT ?';
    params.push(Math.max(0, Math.floor(f.limit)));
    if (f.offset) {
      sql += ' OFFSET ?';
      params.push(Math.max(0, Math.floor(f.offset)));
    }
  }
  return { sql, params };
}

function warnMissingMetrics(sessions: LocalSession[]): void {
  for (const s of sessions)
    if (s.coreMetricsStatus === 'completed' && !s.metrics)
      console.warn(
        `[useLocalSessions] ⚠️  Session ${s.sessionId} has core_metrics_status='completed' but NO metrics in LEFT JOIN result!`,
      );
}

async function readSessions(statement: { sql: string; params: JsonValue[] }) {
  const rows = await executeSql(statement.sql, statement.params);
  const sessions = rows.map((r) => toLocalSession(r));
  warnMissingMetrics(sessions);
  return { rows, sessions };
}

export async function loadLocalSessions(f: LocalSessionFilters = {}): Promise<LocalSession[]> {
  return (await readSessions(localSessionsStatement(f))).sessions;
}

export const localSessionsQuery = (f: LocalSessionFilters = {}) =>
  queryOptions({ queryKey: localSessionsKey(f), queryFn: () => loadLocalSessions(f) });

// `enabled`: false while the store's notice says it cannot be read.
export function useLocalSessions(f: LocalSessionFilters = {}, enabled = true) {
  const q = useQuery({ ...localSessionsQuery(f), enabled });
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

// The session list reads a page at a time, newest first: with thousands of
// sessions, one filter change is one indexed query of a page with its count,
// one trip over the bridge.
export const PAGE_SIZE = 50;

type Filters = Pick<LocalSessionFilters, 'provider' | 'projectId' | 'dateFilter'>;

export interface SessionPage {
  rows: LocalSession[];
  /** The number of sessions under the filters, read with the first page. */
  total?: number;
}

/** The list's first page under the filters, and how many sessions they take in all. */
export async function loadFirstPage(f: Filters): Promise<SessionPage> {
  const { rows, sessions } = await readSessions(listStatement({ ...f, limit: PAGE_SIZE }, new Date(), true));
  // No row on the first page: no session under the filters.
  return { rows: sessions, total: Number(rows[0]?.list_total ?? 0) };
}

async function loadPage(f: Filters, offset: number): Promise<SessionPage> {
  if (offset > 0) return { rows: await loadLocalSessions({ ...f, limit: PAGE_SIZE, offset }) };
  return loadFirstPage(f);
}

export const sessionPagesQuery = (f: Filters) =>
  infiniteQueryOptions({
    queryKey: [...LOCAL_SESSIONS_KEY, f.provider, f.projectId, f.dateFilter, 'pages'] as const,
    queryFn: ({ pageParam }) => loadPage(f, pageParam),
    initialPageParam: 0,
    getNextPageParam: (last: SessionPage, all: SessionPage[]) => (last.rows.length < PAGE_SIZE ? undefined : all.length * PAGE_SIZE),
    // Pages are replaced whole; comparing thousands of loaded rows on every page costs frames.
    structuralSharing: false,
  });

/** Reads the list's first page ahead, so a window opening on the list shows rows with its first frame. */
export function prefetchSessionPages(client: QueryClient, f: Filters): Promise<void> {
  return client.prefetchInfiniteQuery(sessionPagesQuery(f));
}

/** The paged list and the number of sessions under the filters. */
export function useSessionPages(f: Filters, enabled = true) {
  // The rows of the previous filters stay on screen until the new ones are read.
  const pages = useInfiniteQuery({ ...sessionPagesQuery(f), placeholderData: keepPreviousData, enabled });
  const data = pages.data;
  const sessions = useMemo(() => data?.pages.flatMap((p) => p.rows) ?? [], [data]);
  const { hasNextPage, isFetchingNextPage, isPlaceholderData, fetchNextPage } = pages;
  const loadMore = useCallback(() => {
    if (hasNextPage && !isFetchingNextPage && !isPlaceholderData) void fetchNextPage();
  }, [hasNextPage, isFetchingNextPage, isPlaceholderData, fetchNextPage]);
  return {
    sessions,
    total: data?.pages[0]?.total ?? sessions.length,
    loading: pages.isLoading,
    error: pages.error ? errorText(pages.error) : null,
    hasMore: pages.hasNextPage,
    loadingMore: pages.isFetchingNextPage,
    /** The rows and the count are read for the current filters. */
    settled: !pages.isFetching && !isPlaceholderData,
    loadMore,
  };
}

/** Every session under the filters, as little as a bulk run needs of each. */
export async function loadBulkTargets(f: Filters): Promise<BulkTarget[]> {
  const w = whereClause(f, new Date());
  const rows = await executeSql<{ session_id: string; provider: string; file_path: string | null; processing_status: string | null }>(
    `SELECT s.session_id, s.provider, s.file_path, s.processing_status FROM agent_sessions s${w.sql}${ORDER}`,
    w.params,
  );
  return rows.map((r) => ({
    sessionId: String(r.session_id),
    provider: String(r.provider),
    filePath: String(r.file_path ?? ''),
    processingStatus: r.processing_status || 'pending',
  }));
}

// Read afresh for every run, and not kept once it has the targets.
export const bulkTargetsQuery = (f: Filters) =>
  queryOptions({
    queryKey: [...LOCAL_SESSIONS_KEY, f.provider, f.projectId, f.dateFilter, 'bulk-targets'] as const,
    queryFn: () => loadBulkTargets(f),
    staleTime: 0,
    gcTime: 0,
    retry: false,
  });

/** Reads the targets of a run over every session under some filters. */
export function useBulkTargetsReader(): (f: Filters) => Promise<BulkTarget[]> {
  const client = useQueryClient();
  return useCallback((f: Filters) => client.fetchQuery(bulkTargetsQuery(f)), [client]);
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

export function useSessionTotals(enabled = true) {
  return useQuery({ ...sessionTotalsQuery(), enabled });
}
