import { useEffect, useState } from 'react';
import { invokeCommand } from '../lib/commands';
import { useNativeEvent } from '../lib/nativeEvents';
import type { RecordingStatus } from '../lib/types';

/**
 * One line across the frame while recording is paused because writes fail
 * (a full disk, an I/O error), in the native side's words. It goes away by
 * itself once writes work again: the native side records what was missed.
 */
export function RecordingPausedBanner() {
  const [status, setStatus] = useState<RecordingStatus | null>(null);
  // The state at load (a pause may have begun before the page), then each change.
  useEffect(() => {
    let gone = false;
    invokeCommand('get_recording_status', {})
      .then((s) => {
        if (!gone) setStatus((now) => now ?? s);
      })
      .catch(() => {});
    return () => {
      gone = true;
    };
  }, []);
  useNativeEvent<RecordingStatus>('recording-status', setStatus, 'Failed to listen for recording status:');
  if (!status?.paused) return null;
  return (
    // Over the page, below the header: the frame's layout stays as it is.
    <div
      role="status"
      className="alert alert-warning fixed inset-x-0 top-12 z-40 rounded-none px-4 py-2 text-sm shadow"
      data-testid="recording-paused"
    >
      <span>{status.message ?? 'Recording paused'}</span>
    </div>
  );
}
