import { byteSizeFixed } from '../../../lib/byteSize';
import type { QueueItems, UploadItem } from '../../../lib/types';

export function shortName(fileName: string): string {
  return fileName.replace('.jsonl', '').slice(0, 8);
}

export const formatSize = byteSizeFixed;

export function stateBadge(item: UploadItem): { text: string; cls: string } {
  if (item.last_error) return { text: `Failed (${item.retry_count}/3)`, cls: 'badge-error' };
  if (item.next_retry_at) return { text: 'Retrying...', cls: 'badge-warning' };
  return { text: 'Pending', cls: 'badge-info' };
}

/** Failed items first, then pending, with the footer line. The lists are a
 * page: the footer says how many there are in all when they hold fewer. */
export function queueRows(items: QueueItems | undefined) {
  const failed = items?.failed ?? [];
  const pending = items?.pending ?? [];
  const rows = [...failed, ...pending];
  const failedTotal = Math.max(items?.failed_total ?? 0, failed.length);
  const pendingTotal = Math.max(items?.pending_total ?? 0, pending.length);
  const cut = failedTotal > failed.length || pendingTotal > pending.length;
  const of = (shown: number, total: number) => (cut ? `${shown} of ${total}` : `${shown}`);
  return {
    rows,
    footer: `Showing ${of(rows.length, failedTotal + pendingTotal)} items (${of(failed.length, failedTotal)} failed, ${of(pending.length, pendingTotal)} pending)`,
    hasFailed: failedTotal > 0,
  };
}
