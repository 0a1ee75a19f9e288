import { Icon } from '../../../components/Icon';
import { Spinner } from '../../../components/Spinner';
import { describeFailure } from '../../../lib/errors';
import { useImportHistory, useSyncProgress } from '../api/historyImport';
import { importStatusText } from '../model/historyImport';

// Reads every past session of the provider into the local database.
export function HistoryImport({ providerId, enabled, recordingOff }: { providerId: string; enabled: boolean; recordingOff: string | null }) {
  const run = useImportHistory(providerId);
  const progress = useSyncProgress(providerId, run.isPending);
  return (
    <section data-testid="history-import">
      <h2 className="mb-2 font-semibold">Import History</h2>
      <div className="flex flex-wrap items-center gap-3">
        <button className="btn btn-sm btn-outline" disabled={!enabled || run.isPending} onClick={() => run.mutate()}>
          {run.isPending ? <Spinner size="xs" /> : <Icon name="download" className="h-4 w-4" />}
          Import Past Sessions
        </button>
        <span className="text-sm text-base-content/70">
          {importStatusText({
            pending: run.isPending,
            succeeded: run.isSuccess,
            total: progress.data?.total_sessions,
            found: run.data?.length,
            recordingOff,
          })}
        </span>
      </div>
      {run.isPending && <progress className="progress progress-primary mt-2 w-full" aria-label="Import progress" />}
      {run.isError && (
        <p role="alert" className="mt-2 text-sm text-error">
          {describeFailure(run.error, 'Importing past sessions')}
        </p>
      )}
    </section>
  );
}
