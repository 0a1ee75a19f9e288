// The detail page's session row, shaped once for the views that show it.
import type { JsonValue, SqlRow } from '../../../lib/types';
import { storedJson } from './localSession';
import { toPhaseAnalysis, type PhaseAnalysis } from './phases';

type V = SqlRow[string] | undefined;

const str = (v: V): string | null => (typeof v === 'string' && v !== '' ? v : null);
const num = (v: V): number | null => (typeof v === 'number' ? v : null);
const aiJson = (v: V) => storedJson(v, () => console.warn('A stored AI result of this session is not valid JSON; it is not shown'));

export type SyncState = 'failed' | 'synced' | 'unsynced';

export interface SessionDetailRecord {
  /** What the transcript is read by; null where the row lacks it. */
  source: { sessionId: string | null; provider: string | null; filePath: string | null };
  provider: string;
  filePath: string;
  projectName: string | null;
  startTime: number | null;
  endTime: number | null;
  durationMs: number | null;
  /** Null for a session known only by its metrics. */
  fileSize: number | null;
  cwd: string | null;
  gitBranch: string | null;
  firstCommit: string | null;
  latestCommit: string | null;
  sync: SyncState;
  syncFailedReason: string | null;
  summary: string | null;
  /** A score of 0 is no score. */
  qualityScore: number | null;
  rating: string | null;
  phases: PhaseAnalysis | null;
  aiMetadata: JsonValue;
}

/** The row of agent_sessions (with its assessment's rating) as the detail page reads it. */
export function toSessionDetail(row: SqlRow): SessionDetailRecord {
  return {
    source: { sessionId: str(row.session_id), provider: str(row.provider), filePath: str(row.file_path) },
    provider: String(row.provider),
    filePath: String(row.file_path ?? ''),
    projectName: str(row.project_name),
    startTime: num(row.session_start_time),
    endTime: num(row.session_end_time),
    durationMs: num(row.duration_ms),
    fileSize: num(row.file_size),
    cwd: str(row.cwd),
    gitBranch: str(row.git_branch),
    firstCommit: str(row.first_commit_hash),
    latestCommit: str(row.latest_commit_hash),
    // Any stored reason, even an empty one, marks a failed upload.
    sync: typeof row.sync_failed_reason === 'string' ? 'failed' : row.synced_to_server === 1 ? 'synced' : 'unsynced',
    syncFailedReason: str(row.sync_failed_reason),
    summary: str(row.ai_model_summary),
    qualityScore: num(row.ai_model_quality_score) || null,
    rating: str(row.assessment_rating),
    phases: toPhaseAnalysis(aiJson(row.ai_model_phase_analysis)),
    aiMetadata: aiJson(row.ai_model_metadata),
  };
}

/** The linked project's repository address, if it has one. */
export const sessionRepo = (project: SqlRow | null | undefined): string | null => (project ? str(project.github_repo) : null);

/** The session a native session event is about: its id, or an object carrying it. */
export function eventSessionId(payload: unknown): string | undefined {
  if (typeof payload === 'string') return payload;
  if (payload && typeof payload === 'object') {
    const id = (payload as { sessionId?: unknown; session_id?: unknown }).sessionId ?? (payload as { session_id?: unknown }).session_id;
    return typeof id === 'string' ? id : undefined;
  }
  return undefined;
}

export type DetailTab = 'transcript' | 'phase-timeline' | 'metrics' | 'context' | 'changes';

/** The tabs a session offers: a timeline with a phase analysis, context with a directory, changes with a first commit too. */
export function detailTabs(d: Pick<SessionDetailRecord, 'phases' | 'cwd' | 'firstCommit'>): DetailTab[] {
  const tabs: DetailTab[] = ['transcript'];
  if (d.phases) tabs.push('phase-timeline');
  tabs.push('metrics');
  if (d.cwd) tabs.push('context');
  if (d.cwd && d.firstCommit) tabs.push('changes');
  return tabs;
}
