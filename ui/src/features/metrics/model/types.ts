import type { JsonObject, NormalizedSession } from '../../../lib/transcript';

export const METRIC_TYPES = [
  'performance',
  'usage',
  'error',
  'engagement',
  'quality',
  'git-diff',
  'context-management',
] as const;
export type MetricType = (typeof METRIC_TYPES)[number];

/** A metric value as stored: null means "not applicable" (a ratio over nothing). */
export type MetricValue = number | string | boolean | null | string[] | number[] | JsonObject;
export type Metrics = { [key: string]: MetricValue | undefined; metadata?: JsonObject };

export interface GitDiffFile {
  path: string;
  stats: { additions?: number; deletions?: number };
}

export interface GitDiffData {
  files: GitDiffFile[];
  isUnstaged: boolean;
}

export interface MetricsContext {
  sessionId: string;
  tenantId: string;
  userId: string;
  provider: string;
  gitDiffData?: GitDiffData;
}

export interface MetricResult {
  metricType: MetricType;
  metrics: Metrics;
  processingTime: number;
  metadata: {
    processor: string;
    processingTime: number;
    messageCount: number;
    sessionDuration: number;
  };
}

export interface MetricProcessor {
  readonly name: string;
  readonly metricType: MetricType;
  readonly description: string;
  canProcess(session: NormalizedSession): boolean;
  processToResult(session: NormalizedSession): MetricResult;
}

/** A parse and its results: callers tell "no messages" apart from "nothing computed". */
export interface SessionMetricsOutcome {
  session: NormalizedSession;
  results: MetricResult[];
}
