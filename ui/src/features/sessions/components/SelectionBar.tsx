import type { Progress } from './useBulkProcessing';

/** Select and Process All, or in selection mode the selection and its run. */
export function SelectionBar({
  selectionMode,
  selectedCount,
  allVisible,
  bulk,
  processAllDisabled,
  onSelectMode,
  onProcessAll,
  onSelectAll,
  onProcessSelected,
  onCancel,
}: {
  selectionMode: boolean;
  selectedCount: number;
  allVisible: boolean;
  bulk: Progress | null;
  processAllDisabled: boolean;
  onSelectMode: () => void;
  onProcessAll: () => void;
  onSelectAll: (all: boolean) => void;
  onProcessSelected: () => void;
  onCancel: () => void;
}) {
  return (
    <div className="flex flex-wrap items-center gap-2 rounded-box bg-base-100 px-3 py-2" data-testid="selection-bar">
      {!selectionMode ? (
        <>
          <button type="button" className="btn btn-sm" onClick={onSelectMode}>
            Select
          </button>
          <button type="button" className="btn btn-primary btn-sm" disabled={processAllDisabled} onClick={onProcessAll}>
            Process All
          </button>
        </>
      ) : (
        <>
          <label className="label cursor-pointer gap-2">
            <input type="checkbox" className="checkbox checkbox-sm" checked={allVisible} onChange={(e) => onSelectAll(e.target.checked)} />
            <span className="text-sm">{selectedCount > 0 ? `${selectedCount} selected` : 'Select All Visible'}</span>
          </label>
          <div className="flex-1" />
          {bulk && <progress className="progress progress-primary w-40" value={bulk.current} max={Math.max(1, bulk.total)} data-testid="bulk-progress" />}
          <button type="button" className="btn btn-primary btn-sm" disabled={selectedCount === 0 || !!bulk} onClick={onProcessSelected}>
            {bulk ? (
              <>
                <span className="loading loading-spinner loading-xs" /> Processing ({bulk.current}/{bulk.total})
              </>
            ) : (
              `Process Selected (${selectedCount})`
            )}
          </button>
          <button type="button" className="btn btn-ghost btn-sm" onClick={onCancel}>
            Cancel
          </button>
        </>
      )}
    </div>
  );
}
