import type { LogEntry } from '../lib/types';
import { detailsText, formatLevel, formatLogTime, levelClass } from '../lib/logFormat';
import { scrollRegion } from '../lib/scrollRegion';

export function LogArea({ entries, loading, className = '' }: { entries: LogEntry[]; loading: boolean; className?: string }) {
  return (
    <div {...scrollRegion('Log entries')} className={`overflow-auto bg-black p-3 font-mono text-xs leading-5 text-gray-200 ${className}`} data-testid="log-area">
      {entries.length === 0 ? (
        <p className="text-gray-400">{loading ? 'Loading logs...' : 'No logs available'}</p>
      ) : (
        entries.map((e, i) => {
          const details = detailsText(e.details);
          return (
            <div key={i} className="flex gap-3 whitespace-pre-wrap break-words" data-testid="log-line">
              <span className="w-36 shrink-0 text-gray-400">{formatLogTime(e.timestamp)}</span>
              <span className={`shrink-0 whitespace-pre ${levelClass(e.level)}`}>{formatLevel(e.level)}</span>
              <span className="w-28 shrink-0 truncate text-purple-300" title={e.provider}>
                {e.provider}
              </span>
              <span className="min-w-0 flex-1">
                {e.message}
                {details && <span className="text-gray-400"> {details}</span>}
              </span>
            </div>
          );
        })
      )}
    </div>
  );
}

export function LogFooter({ count }: { count: number }) {
  if (count === 0) return null;
  return <p className="text-xs text-base-content/70">Showing {count} most recent log entries</p>;
}
