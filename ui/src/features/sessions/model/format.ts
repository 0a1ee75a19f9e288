// Texts and colours of the session views.
import { byteSize, byteSizeFixed } from '../../../lib/byteSize';
import { localeDate, localeTime, rangeEndText } from '../../../lib/localeFormat';

export type Tone = 'success' | 'warning' | 'error' | 'base';

/** 0 -> "0 B"; else one decimal, no trailing ".0", in B/KB/MB/GB. */
export function formatSize(size: number | null | undefined): string {
  return !size || size <= 0 || !Number.isFinite(size) ? '0 B' : byteSize(size);
}

/** A list row's duration: 1h 2m, 2m 5s, 42s. */
export function formatCardDuration(ms: number | null | undefined): string {
  if (!ms) return 'N/A';
  const s = Math.floor(ms / 1000);
  const m = Math.floor(s / 60);
  const h = Math.floor(m / 60);
  if (h > 0) return `${h}h ${m % 60}m`;
  if (m > 0) return `${m}m ${s % 60}s`;
  return `${s}s`;
}

/** The detail header's duration: 2h 5m 9s, 5m 9s, 9s. */
export function formatLongDuration(ms: number | null | undefined): string {
  if (!ms) return 'N/A';
  const s = Math.floor(ms / 1000);
  const m = Math.floor(s / 60);
  const h = Math.floor(m / 60);
  if (h > 0) return `${h}h ${m % 60}m ${s % 60}s`;
  if (m > 0) return `${m}m ${s % 60}s`;
  return `${s}s`;
}

/** The tab badges and context views: bytes, KB and MB with one decimal. */
export const formatTabSize = byteSizeFixed;

export interface CommitRangeText {
  first: string;
  latest?: string;
  /** The first commit is all there is to show: no second half. */
  alone?: boolean;
  tooltip: string;
}

export const NO_COMMITS_TIP = 'No commits during this session';

/**
 * "abc1234 → def5678"; when the two agree in their short form, the first
 * commit with UNSTAGED while the session may still be working, or alone once
 * it has ended (its uncommitted work is no longer the session's).
 */
export function commitRangeText(
  first: string | null | undefined,
  latest: string | null | undefined,
  ended = false,
): CommitRangeText | null {
  if (!first) return null;
  const a = first.slice(0, 7);
  if (latest && latest.slice(0, 7) !== a)
    return { first: a, latest: latest.slice(0, 7), tooltip: `Changes from ${first} to ${latest}` };
  if (ended) return { first: a, alone: true, tooltip: NO_COMMITS_TIP };
  return { first: a, tooltip: `Unstaged changes from ${first}` };
}

/** Quality scores: 80 and up good, 60 and up fair. */
export function scoreTone(score: number): Tone {
  if (score >= 80) return 'success';
  if (score >= 60) return 'warning';
  return 'error';
}

export const TONE_TEXT: Record<Tone, string> = {
  success: 'text-success',
  warning: 'text-warning',
  error: 'text-error',
  base: 'text-base-content',
};

/** The repository address without its web scheme and "www.". */
export function repoLabel(url: string): string {
  return url.replace(/^https?:\/\//i, '').replace(/^www\./i, '');
}

/** Local time of day, or N/A. */
export function timeText(iso: string | null | undefined): string {
  if (!iso) return 'N/A';
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? 'N/A' : localeTime(d);
}

/** A range's end: its time of day, with its date when that is another day than the start's; or N/A. */
export function endTimeText(startIso: string | null | undefined, endIso: string | null | undefined): string {
  if (!endIso) return 'N/A';
  const end = new Date(endIso);
  if (Number.isNaN(end.getTime())) return 'N/A';
  return rangeEndText(startIso ? new Date(startIso) : null, end);
}

const SHORT_DATE: Intl.DateTimeFormatOptions = { month: 'short', day: 'numeric' };

/** "Mar 9", or N/A. */
export function dateText(iso: string | null | undefined): string {
  if (!iso) return 'N/A';
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? 'N/A' : localeDate(d, 'en-US', SHORT_DATE);
}
