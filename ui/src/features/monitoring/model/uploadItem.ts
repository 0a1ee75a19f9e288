import { byteSizeFixed } from '../../../lib/byteSize';
import { uploadFailureText } from '../../../lib/errors';
import { localeDateTime } from '../../../lib/localeFormat';
import type { QueueItems, UploadItem, UploadStatus } from '../../../lib/types';

const SESSION_ID = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/i;

/**
 * A row's short session id: the start of the session id in the file's name
 * (a Codex rollout file names its date first), else of the name itself.
 */
export function shortName(fileName: string): string {
  const base = fileName.slice(fileName.lastIndexOf('/') + 1);
  const id = SESSION_ID.exec(base);
  return (id ? id[0] : base.replace(/\.jsonl?$/, '')).slice(0, 8);
}

export const formatSize = byteSizeFixed;

/** When a row's session started, in local time; said plainly when unknown. */
export function startText(iso: string | null | undefined): string {
  const d = iso ? new Date(iso) : null;
  return d && !Number.isNaN(d.getTime()) ? `started ${localeDateTime(d)}` : 'start time unknown';
}

/** "in 15 s", "in 2 min", "now": how far off a next try is. */
export function nextTryText(iso: string | null | undefined, now: number = Date.now()): string | null {
  const at = iso ? new Date(iso).getTime() : NaN;
  if (Number.isNaN(at)) return null;
  const secs = Math.ceil((at - now) / 1000);
  if (secs <= 0) return 'now';
  if (secs < 90) return `in ${secs} s`;
  return `in ${Math.round(secs / 60)} min`;
}

/**
 * A row's state: a failed session shows the tries made of those allowed; a
 * waiting one when it is tried again.
 */
export function stateBadge(item: UploadItem, failed: boolean = item.last_error !== null && !item.next_retry_at): { text: string; cls: string } {
  const tries = `${item.retry_count}/${item.max_attempts || item.retry_count}`;
  if (failed) return { text: `Failed (${tries})`, cls: 'badge-error' };
  if (item.next_retry_at) return { text: `Retrying (${tries})`, cls: 'badge-warning' };
  return { text: 'Pending', cls: 'badge-info' };
}

/** Under a row that waits: its last error and its next try. */
export function waitingText(item: UploadItem, now: number = Date.now()): string | null {
  const next = nextTryText(item.next_retry_at, now);
  if (!next) return null;
  return next === 'now' ? 'Next try: now' : `Next try ${next}`;
}

/** Where the next page of each list starts: the rows loaded so far. */
export interface QueuePageStart {
  pendingOffset: number;
  failedOffset: number;
}

export const FIRST_QUEUE_PAGE: QueuePageStart = { pendingOffset: 0, failedOffset: 0 };

/**
 * The pages loaded so far as one answer: each list in its order, an item
 * once (the lists move between reads as uploads finish), the totals of the
 * newest page.
 */
export function mergeQueuePages(pages: readonly QueueItems[] | undefined): QueueItems | undefined {
  if (!pages?.length) return undefined;
  const seen = new Set<string>();
  const once = (list: readonly UploadItem[]) => list.filter((i) => !seen.has(i.id) && seen.add(i.id));
  const last = pages[pages.length - 1];
  return {
    failed: once(pages.flatMap((p) => p.failed ?? [])),
    pending: once(pages.flatMap((p) => p.pending ?? [])),
    failed_total: last.failed_total,
    pending_total: last.pending_total,
  };
}

/** The next page to ask for, or undefined when every counted item is loaded. */
export function nextQueuePage(pages: readonly QueueItems[]): QueuePageStart | undefined {
  const last = pages[pages.length - 1];
  // A page that brought nothing ends the paging: the totals ran ahead of the lists.
  if (!last || (last.failed.length === 0 && last.pending.length === 0)) return undefined;
  const failedOffset = pages.reduce((n, p) => n + p.failed.length, 0);
  const pendingOffset = pages.reduce((n, p) => n + p.pending.length, 0);
  if (failedOffset >= (last.failed_total ?? 0) && pendingOffset >= (last.pending_total ?? 0)) return undefined;
  return { pendingOffset, failedOffset };
}

/** Failed items first, then pending, with the footer line. The lists may be
 * the first pages: the footer says how many there are in all where a list
 * holds fewer. */
export function queueRows(items: QueueItems | undefined) {
  const failed = items?.failed ?? [];
  const pending = items?.pending ?? [];
  const rows = [...failed, ...pending];
  const failedTotal = Math.max(items?.failed_total ?? 0, failed.length);
  const pendingTotal = Math.max(items?.pending_total ?? 0, pending.length);
  const of = (shown: number, total: number) => (shown < total ? `${shown} of ${total}` : `${shown}`);
  return {
    rows,
    failedIds: new Set(failed.map((i) => i.id)),
    footer: `Showing ${of(rows.length, failedTotal + pendingTotal)} items (${of(failed.length, failedTotal)} failed, ${of(pending.length, pendingTotal)} pending)`,
    hasFailed: failedTotal > 0,
  };
}

export type LeaveQueue = { kind: 'clear' } | { kind: 'remove'; item: UploadItem };

/** A session as a person knows it: its project and when it started. */
export function sessionName(item: Pick<UploadItem, 'project_name' | 'session_start_time'>): string {
  return `${item.project_name || 'Unknown project'}, ${startText(item.session_start_time)}`;
}

/**
 * What leaving the queue does: the upload stops, the session and what was
 * worked out for it stay (removing is not deleting).
 */
export function leaveQueueText(c: LeaveQueue, failed?: number): string {
  const back = 'it is uploaded again only when you queue it from the session list.';
  if (c.kind === 'remove')
    return `This takes the session of ${sessionName(c.item)} out of the upload queue. The session stays in Korvel with its metrics and ratings; ${back}`;
  const n = failed ? ` (${failed} ${failed === 1 ? 'session' : 'sessions'})` : '';
  return `This takes every session whose upload failed${n} out of the upload queue. The sessions stay in Korvel with their metrics and ratings; each one ${back}`;
}

/** What the server's latest answers say, while it fails; null while it takes the uploads. */
export function serverTrouble(status: UploadStatus | undefined, now: number = Date.now()): string | null {
  const server = status?.server;
  if (server !== 'errors' && server !== 'unreachable') return null;
  const head = server === 'errors' ? 'The server answers with errors' : 'Cannot reach the server';
  const waiting = (status?.retrying ?? 0) + (status?.pending ?? 0) + (status?.processing ?? 0);
  if (waiting === 0) return head;
  const next = nextTryText(status?.next_retry_at, now);
  return `${head}; retrying${next ? ` (next try ${next})` : '...'}`;
}

/** The line under an empty list: "complete" only when nothing waits, runs, retries or failed. */
export function emptyQueueText(status: UploadStatus | undefined, now: number = Date.now()): string {
  if (!status) return 'Reading the upload queue...';
  const busy = Math.max(status.pending, status.retrying ?? 0) + status.processing;
  // While something waits, why it waits; with nothing left to send, the
  // server's last answer is no reason to call the queue unfinished.
  const trouble = busy + status.failed > 0 ? serverTrouble(status, now) : null;
  if (trouble) return trouble;
  if (busy > 0) return `${busy} ${busy === 1 ? 'upload is' : 'uploads are'} waiting or under way (an upload that failed is tried again).`;
  if (status.failed > 0) return `${status.failed} ${status.failed === 1 ? 'upload' : 'uploads'} failed.`;
  return 'All uploads are complete';
}

/**
 * The Dashboard's sync line when signed in: what the server's latest
 * answers say. "Connected" only while the server takes the uploads.
 */
export function syncState(status: UploadStatus | undefined, now: number = Date.now()): { title: string; detail: string | null; failing: boolean } {
  const trouble = serverTrouble(status, now);
  if (trouble) {
    const error = status?.last_error ? uploadFailureText(status.last_error) : null;
    return { title: trouble, detail: error ? `Last error: ${error}` : null, failing: true };
  }
  const failed = status?.failed ?? 0;
  if (failed === 0) return { title: 'Connected', detail: null, failing: false };
  return {
    title: 'Uploads failing',
    detail:
      failed === 1
        ? '1 upload failed: the server refused it or could not be reached.'
        : `${failed} uploads failed: the server refused them or could not be reached.`,
    failing: true,
  };
}
