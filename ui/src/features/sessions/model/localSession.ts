import type { JsonValue, SqlRow } from '../../../lib/types';

export interface SessionMetricsSummary {
  response_latency_ms: number | null;
  task_completion_time_ms: number | null;
  read_write_ratio: number | null;
  input_clarity_score: number | null;
  task_success_rate: number | null;
  iteration_count: number | null;
  process_quality_score: number | null;
  used_plan_mode: boolean;
  used_todo_tracking: boolean;
  interruption_rate: number | null;
  session_length_minutes: number | null;
  error_count: number | null;
  fatal_errors: number | null;
}

export interface LocalSession {
  id: string;
  sessionId: string;
  provider: string;
  fileName: string;
  filePath: string;
  userId: string;
  username: string;
  projectName: string;
  projectId: string | null;
  sessionStartTime: string | null;
  sessionEndTime: string | null;
  fileSize: number;
  durationMs: number | null;
  processingStatus: string;
  processedAt: string | null;
  coreMetricsStatus: string;
  coreMetricsProcessedAt: string | null;
  assessmentStatus: string;
  assessmentCompletedAt: string | null;
  assessmentRating: string | null;
  aiModelSummary: string | null;
  aiModelQualityScore: number | null;
  aiModelMetadata: JsonValue;
  aiModelPhaseAnalysis: JsonValue;
  createdAt: string;
  uploadedAt: string;
  syncedToServer: boolean;
  syncFailedReason: string | null;
  cwd: string | null;
  gitBranch: string | null;
  firstCommitHash: string | null;
  latestCommitHash: string | null;
  metrics?: SessionMetricsSummary;
}

// NULL, 0 and the empty text take the fallback.
const or = <T,>(v: JsonValue | undefined, fallback: T): T | Exclude<JsonValue, null> =>
  v === null || v === undefined || v === 0 || v === '' ? fallback : v;
const text = (v: JsonValue | undefined, fallback: string | null = null) => {
  const x = or(v, fallback);
  return x === null ? null : String(x);
};
const num = (v: JsonValue | undefined): number | null => (typeof v === 'number' ? v : null);
const time = (v: JsonValue | undefined): string | null => {
  if (typeof v !== 'number' || v === 0) return null;
  const d = new Date(v);
  return Number.isNaN(d.getTime()) ? null : d.toISOString();
};
/** A stored AI result; one that does not parse is left out (and reported to `onBad`), so the row still shows. */
export function storedJson(v: JsonValue | undefined, onBad?: () => void): JsonValue {
  if (typeof v !== 'string' || v === '') return null;
  try {
    return JSON.parse(v) as JsonValue;
  } catch {
    onBad?.();
    return null;
  }
}
const json = (v: JsonValue | undefined): JsonValue => storedJson(v);

const METRIC_COLUMNS = [
  'response_latency_ms',
  'task_completion_time_ms',
  'read_write_ratio',
  'input_clarity_score',
  'task_success_rate',
  'iteration_count',
  'process_quality_score',
  'used_plan_mode',
  'used_todo_tracking',
  'interruption_rate',
  'session_length_minutes',
  'error_count',
  'fatal_errors',
] as const;

/** One result row as a LocalSession. */
export function toLocalSession(r: SqlRow, now = Date.now()): LocalSession {
  const nowText = new Date(now).toISOString();
  const hasMetrics = ['response_latency_ms', 'task_completion_time_ms', 'read_write_ratio'].some(
    (c) => r[c] !== null && r[c] !== undefined,
  );
  const s: LocalSession = {
    id: String(r.id),
    sessionId: String(r.session_id),
    provider: String(r.provider),
    fileName: text(r.file_name, '')!,
    filePath: String(r.file_path ?? ''),
    userId: '',
    username: '',
    projectName: text(r.project_name, 'Unknown Project')!,
    projectId: text(r.project_id),
    sessionStartTime: time(r.session_start_time),
    sessionEndTime: time(r.session_end_time),
    fileSize: num(r.file_size) ?? 0,
    durationMs: num(or(r.duration_ms, null) as JsonValue),
    processingStatus: text(r.processing_status, 'pending')!,
    processedAt: time(r.processed_at),
    coreMetricsStatus: text(r.core_metrics_status, 'pending')!,
    coreMetricsProcessedAt: time(r.core_metrics_processed_at),
    assessmentStatus: text(r.assessment_status, 'not_started')!,
    assessmentCompletedAt: time(r.assessment_completed_at),
    assessmentRating: text(r.assessment_rating),
    aiModelSummary: text(r.ai_model_summary),
    aiModelQualityScore: num(or(r.ai_model_quality_score, null) as JsonValue),
    aiModelMetadata: json(r.ai_model_metadata),
    aiModelPhaseAnalysis: json(r.ai_model_phase_analysis),
    createdAt: time(r.created_at) ?? nowText,
    uploadedAt: time(r.uploaded_at) ?? nowText,
    syncedToServer: r.synced_to_server === 1,
    syncFailedReason: text(r.sync_failed_reason),
    cwd: text(r.cwd),
    gitBranch: text(r.git_branch),
    firstCommitHash: text(r.first_commit_hash),
    latestCommitHash: text(r.latest_commit_hash),
  };
  if (hasMetrics) {
    const m = Object.fromEntries(METRIC_COLUMNS.map((c) => [c, r[c] ?? null])) as Record<string, JsonValue>;
    m.used_plan_mode = r.used_plan_mode === 1;
    m.used_todo_tracking = r.used_todo_tracking === 1;
    s.metrics = m as unknown as SessionMetricsSummary;
  }
  return s;
}
