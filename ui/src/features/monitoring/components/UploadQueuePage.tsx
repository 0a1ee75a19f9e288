import { providerName } from '../../../lib/providers';
import { useEffect, useRef, useState } from 'react';
import { Link } from '../../../lib/router';
import { ConfirmDialog } from '../../../components/ConfirmDialog';
import { Icon } from '../../../components/Icon';
import { Spinner } from '../../../components/Spinner';
import { describeFailure, isNotAvailable, uploadFailureText } from '../../../lib/errors';
import type { UploadItem } from '../../../lib/types';
import type { LeaveQueue } from '../model/uploadItem';
import { useAuth } from '../../settings';
import {
  useClearFailedUploads,
  useRemoveQueueItem,
  useRetryFailedUploads,
  useRetrySingleUpload,
  useUploadQueueItems,
  useUploadQueueStatus,
} from '../api/uploadQueue';
import { emptyQueueText, formatSize, leaveQueueText, queueRows, serverTrouble, shortName, startText, stateBadge, waitingText } from '../model/uploadItem';
import { ProviderLogPanel } from '../../../components/ProviderLogPanel';
import { PageHeader } from '../../../components/PageHeader';

function Heading({ children }: { children?: React.ReactNode }) {
  return (
    <PageHeader title="Upload Queue" subtitle="Manage pending and failed session uploads" row="wrap">
      {children}
    </PageHeader>
  );
}

type Confirm = LeaveQueue | null;

export function UploadQueuePage() {
  const { user } = useAuth();
  // Polled signed in or not.
  const items = useUploadQueueItems();
  const status = useUploadQueueStatus();
  const [logs, setLogs] = useState(false);

  if (!user)
    return (
      <div className="space-y-6">
        <Heading />
        <div className="card border border-base-300 bg-base-100 shadow-sm">
          <div className="card-body">
            <p>
              Uploading to the Korvel server is only possible if you are logged in.{' '}
              <Link to="/settings" className="link link-primary">
                Go to settings to log in
              </Link>
              .
            </p>
          </div>
        </div>
      </div>
    );

  if (logs)
    return (
      <div className="-m-6 flex h-[calc(100vh-60px)] flex-col p-6">
        <div className="flex items-center gap-3">
          <button className="btn btn-sm btn-ghost" onClick={() => setLogs(false)}>
            <Icon name="chevronLeft" className="h-4 w-4" /> Back
          </button>
          <div>
            <h1 className="text-2xl font-bold">Upload Queue Logs</h1>
            <p className="text-sm text-base-content/70">View upload events and system activity</p>
          </div>
        </div>
        <div className="min-h-0 flex-1">
          <ProviderLogPanel provider="upload-queue" fullHeight />
        </div>
      </div>
    );

  return <QueueMain items={items} status={status} onLogs={() => setLogs(true)} />;
}

function QueueMain({
  items,
  status,
  onLogs,
}: {
  items: ReturnType<typeof useUploadQueueItems>;
  status: ReturnType<typeof useUploadQueueStatus>;
  onLogs: () => void;
}) {
  const retryAll = useRetryFailedUploads();
  const clearAll = useClearFailedUploads();
  const retryOne = useRetrySingleUpload();
  const removeOne = useRemoveQueueItem();
  const [confirm, setConfirm] = useState<Confirm>(null);
  const [copied, setCopied] = useState<string | null>(null);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (copyTimer.current && clearTimeout(copyTimer.current)), []);

  const { rows, failedIds, footer, hasFailed } = queueRows(items.data);
  const trouble = serverTrouble(status.data);
  const unavailable = isNotAvailable(items.error) || isNotAvailable(status.error);
  const actionError = [retryAll, clearAll, retryOne, removeOne].find((m) => m.isError)?.error;

  const copy = async (item: UploadItem) => {
    try {
      await navigator.clipboard.writeText(item.file_path);
      setCopied(item.id);
      if (copyTimer.current) clearTimeout(copyTimer.current);
      copyTimer.current = setTimeout(() => setCopied(null), 2000);
    } catch (e) {
      console.error('Failed to copy:', e);
    }
  };

  const counter = (label: string, value: number | undefined, cls = '') => (
    <div className="stat rounded-box border border-base-300 bg-base-100 shadow-sm">
      <div className="stat-title">{label}</div>
      <div className={`stat-value ${cls}`} data-testid={`count-${label.toLowerCase()}`}>
        {value ?? 0}
      </div>
    </div>
  );

  return (
    <div className="space-y-6">
      <Heading>
        <button className="btn btn-sm btn-ghost" onClick={onLogs}>
          <Icon name="document" className="h-4 w-4" /> Logs
        </button>
        <button className="btn btn-sm btn-warning" disabled={retryAll.isPending || !hasFailed} onClick={() => retryAll.mutate()}>
          <Icon name="refresh" className="h-4 w-4" /> Retry All Failed
        </button>
        <button className="btn btn-sm btn-error" disabled={clearAll.isPending || !hasFailed} onClick={() => setConfirm({ kind: 'clear' })}>
          <Icon name="x" className="h-4 w-4" /> Clear All Failed
        </button>
      </Heading>

      {unavailable && (
        <div role="alert" className="alert alert-info alert-soft">
          <Icon name="info" />
          <span>The upload queue is not available in this version yet; nothing is uploaded.</span>
        </div>
      )}
      {actionError !== undefined && actionError !== null && (
        <div role="alert" className="alert alert-error alert-soft">
          <Icon name="xCircle" />
          <span>{describeFailure(actionError, 'This queue action')}</span>
        </div>
      )}

      {trouble && (
        <div role="status" className="alert alert-warning alert-soft" data-testid="queue-server-state">
          <Icon name="warning" />
          <span>{trouble}</span>
        </div>
      )}

      <div className="grid grid-cols-1 gap-4 sm:grid-cols-3">
        {counter('Pending', status.data?.pending)}
        {counter('Processing', status.data?.processing)}
        {counter('Failed', status.data?.failed, 'text-error')}
      </div>

      <div className="card border border-base-300 bg-base-100 shadow-sm">
        <div className="card-body">
          <h2 className="card-title">
            Queue Items {items.isLoading && <Spinner size="xs" />}
          </h2>
          {rows.length === 0 ? (
            <div className="py-10 text-center">
              <div className="text-5xl">📤</div>
              <p className="mt-2 font-medium">No items in queue</p>
              {!unavailable && <p className="text-sm text-base-content/70">{emptyQueueText(status.data)}</p>}
            </div>
          ) : (
            <>
              <ul className="divide-y divide-base-300" data-testid="queue-items">
                {rows.map((item) => (
                  <QueueRow
                    key={item.id}
                    item={item}
                    failed={failedIds.has(item.id)}
                    copied={copied === item.id}
                    onCopy={() => copy(item)}
                    onRetry={() => retryOne.mutate(item.id)}
                    onRemove={() => setConfirm({ kind: 'remove', item })}
                    retryDisabled={retryOne.isPending}
                    removeDisabled={removeOne.isPending}
                  />
                ))}
              </ul>
              <div className="flex flex-wrap items-center gap-3">
                <p className="text-xs text-base-content/70" data-testid="queue-footer">
                  {footer}
                </p>
                {items.hasNextPage && (
                  <button type="button" className="btn btn-sm btn-outline" disabled={items.isFetchingNextPage} onClick={() => void items.fetchNextPage()}>
                    {items.isFetchingNextPage && <Spinner size="xs" />} Show more
                  </button>
                )}
              </div>
            </>
          )}
        </div>
      </div>

      <ConfirmDialog
        isOpen={confirm !== null}
        variant="error"
        title={confirm?.kind === 'clear' ? 'Clear All Failed?' : 'Remove from Queue?'}
        message={confirm ? leaveQueueText(confirm, status.data?.failed) : ''}
        confirmText={confirm?.kind === 'clear' ? 'Clear All Failed' : 'Remove'}
        onCancel={() => setConfirm(null)}
        onConfirm={() => {
          if (confirm?.kind === 'clear') clearAll.mutate();
          else if (confirm?.kind === 'remove') removeOne.mutate(confirm.item.id);
          setConfirm(null);
        }}
      />
    </div>
  );
}

function QueueRow({
  item,
  failed,
  copied,
  onCopy,
  onRetry,
  onRemove,
  retryDisabled,
  removeDisabled,
}: {
  item: UploadItem;
  failed: boolean;
  copied: boolean;
  onCopy: () => void;
  onRetry: () => void;
  onRemove: () => void;
  retryDisabled: boolean;
  removeDisabled: boolean;
}) {
  const badge = stateBadge(item, failed);
  const waiting = waitingText(item);
  return (
    <li className="flex flex-wrap items-center gap-3 py-3" data-testid="queue-item">
      <span className={`badge badge-sm ${badge.cls}`}>{badge.text}</span>
      <div className="min-w-0 flex-1">
        {/* Which session this is: its project and when it started. */}
        <div className="flex min-w-0 flex-wrap items-baseline gap-x-2" data-testid="queue-item-session">
          <span className="max-w-[24rem] truncate font-medium" title={item.project_name}>
            {item.project_name || 'Unknown project'}
          </span>{' '}
          <span className="text-sm text-base-content/70">{startText(item.session_start_time)}</span>
        </div>
        <div className="flex items-center gap-2">
          <span className="font-mono text-xs text-base-content/70" title={item.file_name}>
            {shortName(item.file_name)}
          </span>
          <span className="badge badge-ghost badge-sm">{providerName(item.provider)}</span>
          <span className="text-xs text-base-content/70">{formatSize(item.file_size)}</span>
        </div>
        {item.last_error && (
          <p className={`truncate text-xs ${failed ? 'text-error' : 'text-warning'}`} title={item.last_error} data-testid="queue-item-error">
            {uploadFailureText(item.last_error)}
          </p>
        )}
        {waiting && (
          <p className="text-xs text-base-content/70" data-testid="queue-item-next-try">
            {waiting}
          </p>
        )}
      </div>
      <div className="flex gap-1">
        <button className="btn btn-ghost btn-xs" title="Copy file path" aria-label="Copy file path" onClick={onCopy}>
          {copied ? '✓' : <Icon name="copy" className="h-4 w-4" />}
        </button>
        {failed && (
          <button className="btn btn-ghost btn-xs text-warning" title="Retry upload" aria-label="Retry upload" disabled={retryDisabled} onClick={onRetry}>
            <Icon name="refresh" className="h-4 w-4" />
          </button>
        )}
        <button className="btn btn-ghost btn-xs text-error" title="Remove from queue" aria-label="Remove from queue" disabled={removeDisabled} onClick={onRemove}>
          <Icon name="trash" className="h-4 w-4" />
        </button>
      </div>
    </li>
  );
}
