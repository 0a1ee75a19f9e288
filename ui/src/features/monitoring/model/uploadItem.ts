import { byteSizeFixed } from '../../../lib/byteSize';
import { localeDateTime } from '../../../lib/localeFormat';
import type { QueueItems, UploadItem } from '../../../lib/types';

export function shortName(fileName: string): string {
  return fileName.replace('.jsonl', '').slice(0, 8);
}

export const formatSize = byteSizeFixed;

/** When a row's session started, in local time; said plainly when unknown. */
export function startText(iso: string | null | undefined): string {
  const d = iso ? new Date(iso) : null;
  return d && !Number.isNaN(d.getTime()) ? `started ${localeDateTime(d)}` : 'start time unknown';
}

export function stateBadge(item: UploadItem): { text: string; cls: string } {
  if (item.last_error) return { text: `Failed (${item.retry_count}/3)`, cls: 'badge-error' };
  if (item.next_retry_at) return { text: 'Retrying...', cls: 'badge-warning' };
  return { text: 'Pending', cls: 'badge-info' };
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
    footer: `Showing ${of(rows.length, failedTotal + pendingTotal)} items (${of(failed.length, failedTotal)} failed, ${of(pending.length, pendingTotal)} pending)`,
    hasFailed: failedTotal > 0,
  };
}
