import type { Progress } from './useBulkProcessing';

export function RescanProgress({ phase, progress, onCancel }: { phase: 'scan' | 'metrics'; progress: Progress; onCancel: () => void }) {
  return (
    <div role="status" className="alert" data-testid="rescan-progress">
      <span className="loading loading-spinner loading-sm" />
      <span className="flex-1">
        {phase === 'scan'
          ? `Scanning providers (${progress.current}/${progress.total})`
          : `Calculating core metrics (${progress.current}/${progress.total})`}
      </span>
      <progress className="progress progress-primary w-40" value={progress.current} max={Math.max(1, progress.total)} />
      <button type="button" className="btn btn-ghost btn-xs" onClick={onCancel}>
        Cancel
      </button>
    </div>
  );
}
