import { useState } from 'react';
import { Icon } from '../../../components/Icon';
import { errorText } from '../../../lib/errors';
import { useProviderLogs } from '../../../lib/providerLogs';
import { LINE_COUNTS, LOG_SOURCES } from '../../../lib/logFormat';
import { LogArea, LogFooter } from '../../../components/LogArea';
import { PageHeader } from '../../../components/PageHeader';

export function LogsPage() {
  const [source, setSource] = useState('app');
  const [maxLines, setMaxLines] = useState(100);
  const logs = useProviderLogs(source, maxLines);
  const groups = ['System Logs', 'Provider Logs'] as const;
  return (
    <div className="-m-6 flex h-[calc(100vh-60px)] flex-col gap-3 p-6">
      <PageHeader title="Logs" subtitle="View provider logs and system events" row="wrap">
        <select className="select select-sm w-44" aria-label="Log source" value={source} onChange={(e) => setSource(e.target.value)}>
          {groups.map((g) => (
            <optgroup key={g} label={g}>
              {LOG_SOURCES.filter((s) => s.group === g).map((s) => (
                <option key={s.name} value={s.name}>
                  {s.label}
                </option>
              ))}
            </optgroup>
          ))}
        </select>
        <select className="select select-sm w-32" aria-label="Number of lines" value={maxLines} onChange={(e) => setMaxLines(Number(e.target.value))}>
          {LINE_COUNTS.map((n) => (
            <option key={n} value={n}>
              {n} lines
            </option>
          ))}
        </select>
        <button className="btn btn-sm btn-ghost" onClick={() => window.location.reload()}>
          <Icon name="refresh" className="h-4 w-4" /> Refresh
        </button>
      </PageHeader>
      {logs.isError ? (
        <div role="alert" className="alert alert-error">
          <span>Failed to load logs: {errorText(logs.error)}</span>
        </div>
      ) : (
        <LogArea entries={logs.data ?? []} loading={logs.isLoading} className="min-h-0 flex-1 rounded-box" />
      )}
      <LogFooter count={logs.isError ? 0 : logs.data?.length ?? 0} />
    </div>
  );
}
