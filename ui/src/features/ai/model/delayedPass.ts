import { delayMinutes } from './settings';
import type { SqlParams } from './storage';

export const PASS_INTERVAL_MS = 60_000;
export const PASS_LIMIT = 10;
const WINDOW_MS = 3_600_000;

/**
 * The pending sessions' window as the select's values (now, the delay, the
 * earliest end): sessions that ended more than the delay ago and less than
 * the delay plus an hour ago, so every session gets a full hour of tries, whatever the delay.
 */
export function pendingWindowParams(now: number, delayMinutesSetting: number | null | undefined): SqlParams {
  const delay = delayMinutes(delayMinutesSetting) * 60_000;
  return [now, delay, now - delay - WINDOW_MS];
}

export interface PendingRow {
  sessionId: string;
  provider: string;
  filePath: string;
}

/** Rows as answered by the database, dropping any that lack a text field. */
export function readPendingRows(rows: unknown): PendingRow[] {
  if (!Array.isArray(rows)) return [];
  const out: PendingRow[] = [];
  for (const r of rows.slice(0, PASS_LIMIT)) {
    if (typeof r !== 'object' || r === null) continue;
    const { session_id, provider, file_path } = r as Record<string, unknown>;
    if (typeof session_id === 'string' && typeof provider === 'string' && typeof file_path === 'string')
      out.push({ sessionId: session_id, provider, filePath: file_path });
  }
  return out;
}

const BACKOFF_BASE_MS = 2 * 60_000;
export const BACKOFF_MAX_MS = 30 * 60_000;

/** The wait after the n-th transient failure in a row (n from 1): 2, 4, 8, 16, 30 minutes. */
export function backoffMs(failures: number, retryAfterMs?: number): number {
  const doubling = Math.min(BACKOFF_BASE_MS * 2 ** Math.max(0, failures - 1), BACKOFF_MAX_MS);
  return retryAfterMs !== undefined ? Math.min(Math.max(retryAfterMs, PASS_INTERVAL_MS), BACKOFF_MAX_MS) : doubling;
}
