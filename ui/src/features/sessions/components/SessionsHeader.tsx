import { SIcon } from './icons';

/** The list's title, its count and the refresh and rescan buttons. */
export function SessionsHeader({
  total,
  hidden,
  reading,
  rescan,
  onRefresh,
  onRescan,
  onClearRescan,
}: {
  total: number;
  /** Why the count is not what the database holds (a store this version cannot read). */
  hidden?: string | null;
  /** The count is not read yet. */
  reading?: boolean;
  rescan: { clear: boolean } | null;
  onRefresh: () => void;
  onRescan: () => void;
  onClearRescan: () => void;
}) {
  return (
    <div className="flex flex-wrap items-start justify-between gap-3">
      <div>
        <h1 className="text-3xl font-bold">Sessions</h1>
        <p className="text-base-content/70" data-testid="session-count">
          {hidden ?? (reading ? 'Reading sessions...' : `${total} ${total === 1 ? 'session' : 'sessions'} found`)}
        </p>
      </div>
      {/* Nothing to refresh or scan into while the store cannot be read. */}
      {!hidden && (
      <div className="flex flex-wrap items-center gap-2">
        <button type="button" className="btn btn-sm" onClick={onRefresh}>
          <SIcon name="refresh" /> Refresh
        </button>
        {/* Busy, not disabled: the button keeps the focus it has while the run goes on. */}
        <button type="button" className={`btn btn-sm ${rescan ? 'btn-disabled' : ''}`} aria-disabled={!!rescan || undefined} onClick={() => !rescan && onRescan()}>
          {rescan && !rescan.clear ? (
            <>
              <span className="loading loading-spinner loading-xs" /> Rescanning...
            </>
          ) : (
            'Rescan'
          )}
        </button>
        <button
          type="button"
          className={`btn btn-error btn-outline btn-sm ${rescan ? 'btn-disabled' : ''}`}
          aria-disabled={!!rescan || undefined}
          onClick={() => !rescan && onClearRescan()}
        >
          {rescan && rescan.clear ? (
            <>
              <span className="loading loading-spinner loading-xs" /> Clearing...
            </>
          ) : (
            'Clear & Rescan'
          )}
        </button>
      </div>
      )}
    </div>
  );
}
