import { PROVIDER_ORDER, PROVIDER_NAMES } from './providers';
import type { JsonValue, LogEntry } from './types';

/** UTC date and time to the second, "2025-01-05 14:03:09"; an unreadable time is shown as it came. */
export function formatLogTime(timestamp: string): string {
  const t = new Date(timestamp);
  if (Number.isNaN(t.getTime())) return String(timestamp ?? '');
  return t.toISOString().replace('T', ' ').slice(0, 19);
}

export const formatLevel = (level: string) => String(level ?? '').toUpperCase().padEnd(5, ' ');

export function levelClass(level: string): string {
  switch (String(level ?? '').toLowerCase()) {
    case 'error':
      return 'text-red-400';
    case 'warn':
    case 'warning':
      return 'text-yellow-300';
    case 'info':
      return 'text-blue-400';
    case 'debug':
      return 'text-gray-400';
    default:
      return 'text-gray-300';
  }
}

/** Details worth a line: anything but null, false, 0 and the empty text. */
export function detailsText(details: JsonValue | undefined): string | null {
  if (details === undefined || details === null || details === false || details === 0 || details === '') return null;
  return JSON.stringify(details);
}

export interface LogSource {
  group: 'System Logs' | 'Provider Logs';
  label: string;
  name: string;
}

export const LOG_SOURCES: readonly LogSource[] = [
  { group: 'System Logs', label: 'Application', name: 'app' },
  { group: 'System Logs', label: 'System', name: 'system' },
  { group: 'System Logs', label: 'Database', name: 'database' },
  { group: 'System Logs', label: 'Upload Queue', name: 'upload-queue' },
  { group: 'System Logs', label: 'Auto-Update', name: 'updater' },
  // Every provider writes a log of its own.
  ...PROVIDER_ORDER.map((id): LogSource => ({ group: 'Provider Logs', label: PROVIDER_NAMES[id], name: id })),
];

export const LINE_COUNTS = [50, 100, 200, 500] as const;

export type { LogEntry };
