import { localeNumber } from '../../../lib/localeFormat';
import type { SqlRow } from '../../../lib/types';

type V = SqlRow[string];

export interface SessionMetricsRecord {
  createdAt?: string;
  usage?: { readWriteRatio?: string; inputClarityScore?: string; improvementTips: string[] };
  error?: {
    errorCount: number;
    fatalErrors: number;
    recoveryAttempts: number;
    errorTypes: string[];
    lastErrorMessage?: string;
    improvementTips: string[];
  };
  engagement?: { interruptionRate?: string; sessionLengthMinutes?: string; improvementTips: string[] };
  quality?: {
    taskSuccessRate?: string;
    iterationCount: number;
    processQualityScore?: string;
    usedPlanMode: boolean;
    exitPlanModeCount: number;
    usedTodoTracking: boolean;
    todoWriteCount: number;
    overTopAffirmations: number;
    overTopAffirmationsPhrases: string[];
    improvementTips: string[];
  };
  performance?: { responseLatencyMs?: string; taskCompletionTimeMs?: string; improvementTips: string[] };
  gitDiff?: {
    totalFiles: number;
    linesAdded?: number;
    linesRemoved?: number;
    linesModified?: number;
    netLines?: number;
    linesReadPerChanged?: string;
    readsPerFile?: string;
    linesPerMinute?: string;
    linesPerTool?: string;
    improvementTips: string[];
  };
  context?: {
    totalInputTokens: number;
    totalOutputTokens?: number;
    totalCacheCreated?: number;
    totalCacheRead?: number;
    contextLength?: number;
    contextWindowSize?: number;
    contextUtilizationPercent?: number;
    compactEventCount?: number;
    compactEventSteps: unknown[];
    avgTokensPerMessage?: number;
    messagesUntilFirstCompact?: number;
    improvementTips: string[];
  };
}

const present = (v: V | undefined) => v !== null && v !== undefined;
const asText = (v: V | undefined): string | undefined => (present(v) ? String(v) : undefined);
const asNum = (v: V | undefined): number | undefined => (typeof v === 'number' ? v : undefined);
const orZero = (v: V | undefined): number => (typeof v === 'number' ? v : 0);
const lines = (v: V | undefined): string[] => (typeof v === 'string' && v ? v.split('\n').filter((l) => l !== '') : []);
const split = (v: V | undefined): string[] => (typeof v === 'string' && v ? v.split(',') : []);

/** A JSON list column; text that is not JSON throws, so the load fails visibly. */
function jsonList(v: V | undefined): unknown[] {
  if (typeof v !== 'string' || v === '') return [];
  const parsed = JSON.parse(v) as unknown;
  return Array.isArray(parsed) ? parsed : [];
}

/** The newest session_metrics row as the metrics view groups it. */
export function toSessionMetricsRecord(r: SqlRow): SessionMetricsRecord {
  const out: SessionMetricsRecord = {};
  if (typeof r.created_at === 'number' && r.created_at !== 0) out.createdAt = new Date(r.created_at).toISOString();
  if (present(r.read_write_ratio) || present(r.input_clarity_score))
    out.usage = {
      readWriteRatio: asText(r.read_write_ratio),
      inputClarityScore: asText(r.input_clarity_score),
      improvementTips: lines(r.usage_improvement_tips),
    };
  if (present(r.error_count)) {
    const e: NonNullable<SessionMetricsRecord['error']> = {
      errorCount: orZero(r.error_count),
      fatalErrors: orZero(r.fatal_errors),
      recoveryAttempts: orZero(r.recovery_attempts),
      errorTypes: split(r.error_types),
      improvementTips: lines(r.error_improvement_tips),
    };
    if (typeof r.last_error_message === 'string' && r.last_error_message) e.lastErrorMessage = r.last_error_message;
    out.error = e;
  }
  if (present(r.interruption_rate) || present(r.session_length_minutes))
    out.engagement = {
      interruptionRate: asText(r.interruption_rate),
      sessionLengthMinutes: asText(r.session_length_minutes),
      improvementTips: lines(r.engagement_improvement_tips),
    };
  if (present(r.task_success_rate))
    out.quality = {
      taskSuccessRate: asText(r.task_success_rate),
      iterationCount: orZero(r.iteration_count),
      processQualityScore: asText(r.process_quality_score),
      usedPlanMode: r.used_plan_mode === 1,
      exitPlanModeCount: orZero(r.exit_plan_mode_count),
      usedTodoTracking: r.used_todo_tracking === 1,
      todoWriteCount: orZero(r.todo_write_count),
      overTopAffirmations: orZero(r.over_top_affirmations),
      overTopAffirmationsPhrases: split(r.over_top_affirmations_phrases),
      improvementTips: lines(r.quality_improvement_tips),
    };
  if (present(r.response_latency_ms) || present(r.task_completion_time_ms))
    out.performance = {
      responseLatencyMs: asText(r.response_latency_ms),
      taskCompletionTimeMs: asText(r.task_completion_time_ms),
      improvementTips: lines(r.performance_improvement_tips),
    };
  if (present(r.git_total_files_changed))
    out.gitDiff = {
      totalFiles: orZero(r.git_total_files_changed),
      linesAdded: asNum(r.git_lines_added),
      linesRemoved: asNum(r.git_lines_removed),
      linesModified: asNum(r.git_lines_modified),
      netLines: asNum(r.git_net_lines_changed),
      linesReadPerChanged: asText(r.git_lines_read_per_line_changed),
      readsPerFile: asText(r.git_reads_per_file_changed),
      linesPerMinute: asText(r.git_lines_changed_per_minute),
      linesPerTool: asText(r.git_lines_changed_per_tool_use),
      improvementTips: lines(r.git_diff_improvement_tips),
    };
  if (present(r.total_input_tokens))
    out.context = {
      totalInputTokens: orZero(r.total_input_tokens),
      totalOutputTokens: asNum(r.total_output_tokens),
      totalCacheCreated: asNum(r.total_cache_created),
      totalCacheRead: asNum(r.total_cache_read),
      contextLength: asNum(r.context_length),
      contextWindowSize: asNum(r.context_window_size),
      contextUtilizationPercent: asNum(r.context_utilization_percent),
      compactEventCount: asNum(r.compact_event_count),
      compactEventSteps: jsonList(r.compact_event_steps),
      avgTokensPerMessage: asNum(r.avg_tokens_per_message),
      messagesUntilFirstCompact: asNum(r.messages_until_first_compact),
      improvementTips: jsonList(r.context_improvement_tips).filter((t): t is string => typeof t === 'string'),
    };
  return out;
}

export interface QualityPractice {
  on: boolean;
  iconOn: string;
  iconOff: string;
  title: string;
  yes: string;
  no: string;
  badge: string;
  badgeTone: string;
  extra?: string;
}

/** The quality section's three habits: plan mode, todo tracking and a tone without excess affirmations. */
export function qualityPractices(q: NonNullable<SessionMetricsRecord['quality']>): QualityPractice[] {
  const yesNo = (on: boolean) => ({ badge: on ? '✓ Yes' : '✗ No', badgeTone: on ? 'badge-success' : 'badge-ghost' });
  return [
    {
      on: q.usedPlanMode,
      iconOn: '🎯',
      iconOff: '⚪',
      title: 'Used Plan Mode',
      yes: 'Excellent! Used proper planning discipline',
      no: 'Consider using plan mode for complex tasks',
      ...yesNo(q.usedPlanMode),
      extra: q.exitPlanModeCount > 0 ? `Used ExitPlanMode ${q.exitPlanModeCount} time(s)` : undefined,
    },
    {
      on: q.usedTodoTracking,
      iconOn: '📋',
      iconOff: '⚪',
      title: 'Todo Tracking',
      yes: 'Great task organization!',
      no: 'TodoWrite helps track progress',
      ...yesNo(q.usedTodoTracking),
      extra: q.todoWriteCount > 0 ? `Used TodoWrite ${q.todoWriteCount} time(s)` : undefined,
    },
    {
      on: q.overTopAffirmations === 0,
      iconOn: '✅',
      iconOff: '🎭',
      title: 'Over-the-Top Affirmations',
      yes: 'Professional tone maintained',
      no: `${q.overTopAffirmations} excessive affirmations detected`,
      badge: String(q.overTopAffirmations),
      badgeTone: q.overTopAffirmations === 0 ? 'badge-success' : 'badge-warning',
      extra: q.overTopAffirmationsPhrases.length > 0 ? `Phrases: ${q.overTopAffirmationsPhrases.join(', ')}` : undefined,
    },
  ];
}

/** A value kept as text back as a number; absent stays absent. */
export function toNumber(v: string | number | undefined): number | undefined {
  if (v === undefined) return undefined;
  const n = typeof v === 'number' ? v : Number(v);
  return Number.isFinite(n) ? n : undefined;
}

export type MetricType = 'number' | 'duration' | 'percentage';

/** A metric card's value text. */
export function metricText(value: number | undefined, type: MetricType = 'number'): string {
  if (value === undefined || value === null) return 'N/A';
  if (typeof value !== 'number' || !Number.isFinite(value)) return 'N/A';
  if (type === 'duration') {
    if (value < 1000) return `${value}ms`;
    if (value < 60_000) return `${(value / 1000).toFixed(1)}s`;
    if (value < 3_600_000) return `${(value / 60_000).toFixed(1)}m`;
    return `${(value / 3_600_000).toFixed(1)}h`;
  }
  if (type === 'percentage') return `${value.toFixed(1)}%`;
  return localeNumber(value);
}

export type Direction = 'higher' | 'lower' | 'neutral';

/**
 * A metric card's colour. Each metric says which way is good: an error
 * count is good at 0, a success rate at 100, a duration when short.
 * Metrics without a direction (token counts, velocities) keep the base colour.
 */
export function metricTone(value: number | undefined, type: MetricType, direction: Direction): 'success' | 'warning' | 'error' | 'base' {
  if (value === undefined || !Number.isFinite(value)) return 'base';
  if (type === 'duration') return value < 1000 ? 'success' : value < 5000 ? 'warning' : 'error';
  if (direction === 'neutral') return 'base';
  if (type === 'percentage') {
    if (direction === 'higher') return value >= 80 ? 'success' : value >= 60 ? 'warning' : 'error';
    return value <= 20 ? 'success' : value <= 40 ? 'warning' : 'error';
  }
  if (direction === 'lower') return value <= 0 ? 'success' : value <= 3 ? 'warning' : 'error';
  return value >= 80 ? 'success' : value >= 60 ? 'warning' : 'error';
}
