import { useRef } from 'react';
import { ModalDialog } from '../../../components/ModalDialog';
import { localeDateTime } from '../../../lib/localeFormat';
import { uploadFailureText } from '../../../lib/errors';

/** A session as a person knows it: its project and when it started. */
export function sessionLabel(projectName: string | null | undefined, start: string | null | undefined): string {
  const d = start ? new Date(start) : null;
  const when = d && !Number.isNaN(d.getTime()) ? `started ${localeDateTime(d)}` : 'start time unknown';
  return `${projectName || 'Unknown project'}, ${when}`;
}

export function SyncFailedDialog({
  session,
  error,
  onRetry,
  onClose,
}: {
  session: string;
  error: string;
  onRetry: () => void;
  onClose: () => void;
}) {
  // Retry starts an upload: the dialog opens on Close.
  const closeRef = useRef<HTMLButtonElement>(null);
  const readable = uploadFailureText(error);
  return (
    <ModalDialog title="Sync Failed" onCancel={onClose} initialFocus={closeRef} testId="sync-failed-dialog">
      <p className="py-2 text-sm">
        Session: <span className="font-medium">{session}</span>
      </p>
      {readable === error ? (
        <pre className="whitespace-pre-wrap break-words rounded bg-base-200 p-3 font-mono text-xs">{error}</pre>
      ) : (
        <>
          <p className="py-1">{readable}</p>
          <details className="text-xs">
            <summary className="cursor-pointer">The server's full answer</summary>
            <pre className="mt-1 whitespace-pre-wrap break-words rounded bg-base-200 p-3 font-mono">{error}</pre>
          </details>
        </>
      )}
      <div className="modal-action">
        <button type="button" className="btn btn-primary btn-sm" onClick={onRetry}>
          Retry Upload
        </button>
        <button ref={closeRef} type="button" className="btn btn-sm" onClick={onClose}>
          Close
        </button>
      </div>
    </ModalDialog>
  );
}
