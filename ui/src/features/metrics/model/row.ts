// The session_metrics row: its columns in insert order and how each is
// filled from the metric results.
import type { JsonValue } from '../../../lib/types';
import type { MetricResult, MetricType, Metrics } from './types';

export const SESSION_METRICS_COLUMNS = [
  'id', 'session_id', 'provider', 'timestamp',
  'response_latency_ms', 'task_completion_time_ms', 'performance_total_responses',
  'read_write_ratio', 'input_clarity_score', 'read_operations', 'write_operations', 'total_user_messages',
  'error_count', 'error_types', 'last_error_message', 'recovery_attempts', 'fatal_errors',
  'interruption_rate', 'session_length_minutes', 'total_interruptions', 'engagement_total_responses',
  'task_success_rate', 'iteration_count', 'process_quality_score', 'used_plan_mode', 'used_todo_tracking',
  'over_top_affirmations', 'successful_operations', 'total_operations', 'exit_plan_mode_count', 'todo_write_count',
  'over_top_affirmations_phrases',
  'usage_improvement_tips', 'error_improvement_tips', 'engagement_improvement_tips', 'quality_improvement_tips',
  'performance_improvement_tips', 'improvement_tips', 'custom_metrics',
  'git_total_files_changed', 'git_lines_added', 'git_lines_removed', 'git_lines_modified', 'git_net_lines_changed',
  'git_lines_read_per_line_changed', 'git_reads_per_file_changed', 'git_lines_changed_per_minute',
  'git_lines_changed_per_tool_use', 'total_lines_read', 'git_diff_improvement_tips',
  'total_input_tokens', 'total_output_tokens', 'total_cache_created', 'total_cache_read', 'context_length',
  'context_window_size', 'context_utilization_percent', 'compact_event_count', 'compact_event_steps',
  'avg_tokens_per_message', 'messages_until_first_compact', 'context_improvement_tips', 'created_at',
] as const;
export type SessionMetricsColumn = (typeof SESSION_METRICS_COLUMNS)[number];
export type SessionMetricsRow = Partial<Record<SessionMetricsColumn, JsonValue>>;

/** A number as stored: a value that is not finite is not applicable. */
function num(v: unknown): number | null {
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}
function text(v: unknown): string | null {
  return typeof v === 'string' ? v : null;
}
function flag(v: unknown): number | null {
  return typeof v === 'boolean' ? (v ? 1 : 0) : null;
}
function joined(v: unknown): string | null {
  return Array.isArray(v) ? v.filter((x) => typeof x === 'string').join(',') : null;
}
/** Tips newline-joined: "" for an empty list, null when the result has no metadata. */
function tips(m: Metrics): string | null {
  const t = m.metadata?.improvement_tips;
  return Array.isArray(t) ? t.filter((x) => typeof x === 'string').join('\n') : null;
}
const meta = (m: Metrics, key: string) => m.metadata?.[key];

type Filler = (m: Metrics) => SessionMetricsRow;

const FILL: Record<MetricType, Filler> = {
  performance: (m) => ({
    response_latency_ms: num(m.response_latency_ms),
    task_completion_time_ms: num(m.task_completion_time_ms),
    performance_total_responses: num(meta(m, 'total_responses')),
    performance_improvement_tips: tips(m),
  }),
  usage: (m) => ({
    read_write_ratio: num(m.read_write_ratio),
    input_clarity_score: num(m.input_clarity_score),
    read_operations: num(meta(m, 'read_operations')),
    write_operations: num(meta(m, 'write_operations')),
    total_user_messages: num(meta(m, 'total_user_messages')),
    usage_improvement_tips: tips(m),
  }),
  error: (m) => ({
    error_count: num(m.error_count),
    error_types: joined(m.error_types) ?? '',
    last_error_message: text(m.last_error_message),
    recovery_attempts: num(m.recovery_attempts),
    fatal_errors: num(m.fatal_errors),
    error_improvement_tips: tips(m),
  }),
  engagement: (m) => ({
    interruption_rate: num(m.interruption_rate),
    session_length_minutes: num(m.session_length_minutes),
    total_interruptions: num(meta(m, 'total_interruptions')),
    engagement_total_responses: num(meta(m, 'total_responses')),
    engagement_improvement_tips: tips(m),
  }),
  quality: (m) => ({
    task_success_rate: num(m.task_success_rate),
    iteration_count: num(m.iteration_count),
    process_quality_score: num(m.process_quality_score),
    used_plan_mode: flag(m.used_plan_mode),
    used_todo_tracking: flag(m.used_todo_tracking),
    over_top_affirmations: num(m.over_top_affirmations),
    successful_operations: num(meta(m, 'successful_operations')),
    total_operations: num(meta(m, 'total_operations')),
    exit_plan_mode_count: num(meta(m, 'exit_plan_mode_count')),
    todo_write_count: num(meta(m, 'todo_write_count')),
    over_top_affirmations_phrases: joined(meta(m, 'over_top_affirmations_phrases')),
    quality_improvement_tips: tips(m),
    improvement_tips: tips(m),
  }),
  'git-diff': (m) => ({
    git_total_files_changed: num(m.git_total_files_changed),
    git_lines_added: num(m.git_lines_added),
    git_lines_removed: num(m.git_lines_removed),
    git_lines_modified: num(m.git_lines_modified),
    git_net_lines_changed: num(m.git_net_lines_changed),
    git_lines_read_per_line_changed: num(m.git_lines_read_per_line_changed),
    git_reads_per_file_changed: num(m.git_reads_per_file_changed),
    git_lines_changed_per_minute: num(m.git_lines_changed_per_minute),
    git_lines_changed_per_tool_use: num(m.git_lines_changed_per_tool_use),
    total_lines_read: num(m.total_lines_read),
    git_diff_improvement_tips: tips(m),
  }),
  'context-management': (m) => ({
    total_input_tokens: num(m.total_input_tokens),
    total_output_tokens: num(m.total_output_tokens),
    total_cache_created: num(m.total_cache_created),
    total_cache_read: num(m.total_cache_read),
    context_length: num(m.context_length),
    context_window_size: num(m.context_window_size),
    context_utilization_percent: num(m.context_utilization_percent),
    compact_event_count: num(m.compact_event_count),
    compact_event_steps: text(m.compact_event_steps),
    avg_tokens_per_message: num(m.avg_tokens_per_message),
    messages_until_first_compact: num(m.messages_until_first_compact),
    context_improvement_tips: text(m.context_improvement_tips),
  }),
};

export interface RowIdentity {
  id: string;
  now: number;
}

export function newRowIdentity(): RowIdentity {
  return { id: crypto.randomUUID(), now: Date.now() };
}

export function buildSessionMetricsRow(
  sessionId: string,
  providerId: string,
  results: MetricResult[],
  identity: RowIdentity = newRowIdentity(),
): SessionMetricsRow {
  const row: SessionMetricsRow = {
    id: identity.id,
    session_id: sessionId,
    provider: providerId,
    timestamp: identity.now,
    created_at: identity.now,
  };
  for (const r of results) {
    const fill = Object.hasOwn(FILL, r.metricType) ? FILL[r.metricType] : undefined;
    if (fill && r.metrics) Object.assign(row, fill(r.metrics));
  }
  return row;
}

/** The 63 values in column order; absent ones as null. */
export function rowValues(row: SessionMetricsRow): JsonValue[] {
  return SESSION_METRICS_COLUMNS.map((c) => row[c] ?? null);
}
