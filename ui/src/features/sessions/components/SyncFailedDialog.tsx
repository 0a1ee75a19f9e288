export function SyncFailedDialog({ sessionId, error, onRetry, onClose }: { sessionId: string; error: string; onRetry: () => void; onClose: () => void }) {
  return (
    <div className="modal modal-open" role="dialog" aria-modal="true">
      <div className="modal-box">
        <h3 className="text-lg font-bold">Sync Failed</h3>
        <p className="py-2 text-sm">
          Session ID: <span className="font-mono">{sessionId}</span>
        </p>
        <pre className="whitespace-pre-wrap break-words rounded bg-base-200 p-3 font-mono text-xs">{error}</pre>
        <div className="modal-action">
          <button type="button" className="btn btn-primary btn-sm" onClick={onRetry}>
            Retry Upload
          </button>
          <button type="button" className="btn btn-sm" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}
