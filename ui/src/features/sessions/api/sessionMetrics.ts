import { queryOptions, useQuery } from '@tanstack/react-query';
import { executeSql } from '../../../lib/commands';
import { errorText } from '../../../lib/errors';
import { toSessionMetricsRecord, type SessionMetricsRecord } from '../model/metricsRecord';

export const sessionMetricsKey = (sessionId: string) => ['session-metrics', sessionId] as const;

export async function loadSessionMetrics(sessionId: string): Promise<SessionMetricsRecord | null> {
  const rows = await executeSql('SELECT * FROM session_metrics WHERE session_id = ? ORDER BY created_at DESC LIMIT 1', [sessionId]);
  return rows[0] ? toSessionMetricsRecord(rows[0]) : null;
}

export const sessionMetricsQuery = (sessionId: string) =>
  queryOptions({ queryKey: sessionMetricsKey(sessionId), queryFn: () => loadSessionMetrics(sessionId), enabled: sessionId !== '' });

export function useSessionMetrics(sessionId: string) {
  const q = useQuery(sessionMetricsQuery(sessionId));
  return { metrics: q.data ?? null, loading: q.isLoading, error: q.error ? errorText(q.error) : null };
}
