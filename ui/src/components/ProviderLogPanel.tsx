import { useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { Icon } from './Icon';
import { Spinner } from './Spinner';
import { errorText } from '../lib/errors';
import { providerLogsKey, useProviderLogs } from '../lib/providerLogs';
import { LINE_COUNTS } from '../lib/logFormat';
import { LogArea, LogFooter } from './LogArea';

export function ProviderLogPanel({
  provider,
  title,
  defaultMaxLines = 100,
  fullHeight = false,
  showBackButton = false,
  onBack,
  providerName,
}: {
  provider: string;
  title?: string;
  defaultMaxLines?: number;
  fullHeight?: boolean;
  showBackButton?: boolean;
  onBack?: () => void;
  providerName?: string;
}) {
  const [maxLines, setMaxLines] = useState(defaultMaxLines);
  const client = useQueryClient();
  const logs = useProviderLogs(provider, maxLines);
  const refresh = () => client.invalidateQueries({ queryKey: providerLogsKey(provider, maxLines) });
  const heading = providerName ? `${providerName} Logs` : title;
  const controls = (
    <>
      {logs.isFetching && <Spinner size="xs" />}
      <div className="flex-1" />
      <select
        className="select select-sm w-32"
        aria-label="Number of lines"
        value={maxLines}
        onChange={(e) => setMaxLines(Number(e.target.value))}
      >
        {LINE_COUNTS.map((n) => (
          <option key={n} value={n}>
            {n} lines
          </option>
        ))}
      </select>
      <button className="btn btn-sm btn-ghost" onClick={refresh}>
        <Icon name="refresh" className="h-4 w-4" /> Refresh
      </button>
    </>
  );
  const body = logs.isError ? (
    <div role="alert" className="alert alert-error">
      <span>Failed to load logs: {errorText(logs.error)}</span>
    </div>
  ) : (
    <LogArea entries={logs.data ?? []} loading={logs.isLoading} className={fullHeight ? 'min-h-0 flex-1' : 'max-h-96 rounded-box'} />
  );
  if (fullHeight)
    return (
      <div className="flex h-full flex-col gap-3 p-4" data-testid="log-panel">
        <div className="flex items-center gap-2">
          {showBackButton && onBack && (
            <button className="btn btn-sm btn-ghost" onClick={onBack}>
              <Icon name="chevronLeft" className="h-4 w-4" /> Back
            </button>
          )}
          {heading && <h2 className="text-xl font-semibold">{heading}</h2>}
          {controls}
        </div>
        {body}
        <LogFooter count={logs.isError ? 0 : logs.data?.length ?? 0} />
      </div>
    );
  return (
    <div className="space-y-2" data-testid="log-panel">
      <div className="flex items-center gap-2">
        {title && <h3 className="font-semibold">{title}</h3>}
        {controls}
      </div>
      {body}
      <LogFooter count={logs.isError ? 0 : logs.data?.length ?? 0} />
    </div>
  );
}
