import { byteSizeFixed } from '../../../lib/byteSize';
import type { UploadItem } from '../../../lib/types';

export function shortName(fileName: string): string {
  return fileName.replace('.jsonl', '').slice(0, 8);
}

export const formatSize = byteSizeFixed;

export function stateBadge(item: UploadItem): { text: string; cls: string } {
  if (item.last_error) return { text: `Failed (${item.retry_count}/3)`, cls: 'badge-error' };
  if (item.next_retry_at) return { text: 'Retrying...', cls: 'badge-warning' };
  return { text: 'Pending', cls: 'badge-info' };
}

/** Failed items first, then pending, with the footer line. */
export function queueRows(items: { pending: UploadItem[]; failed: UploadItem[] } | undefined) {
  const failed = items?.failed ?? [];
  const pending = items?.pending ?? [];
  const rows = [...failed, ...pending];
  return {
    rows,
    footer: `Showing ${rows.length} items (${failed.length} failed, ${pending.length} pending)`,
    hasFailed: failed.length > 0,
  };
}
