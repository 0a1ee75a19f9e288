import { useEffect, useState } from 'react';
import { invokeCommand } from '../lib/commands';
import { useNativeEvent } from '../lib/nativeEvents';
import type { RecordingStatus } from '../lib/types';
import { Icon } from './Icon';

const RESUMES = 'Recording resumes by itself once writes work again, and records what was missed.';

/** What happened and what to do, from the native side's reason; its message alone when it gives none. */
export function pauseText(s: RecordingStatus): { what: string; todo: string | null } {
  const folder = typeof s.folder === 'string' && s.folder ? s.folder : null;
  switch (s.reason) {
    case 'disk-full':
      return {
        what: folder ? `Recording paused: the disk holding ${folder} is full.` : 'Recording paused: the disk is full.',
        todo: `Free some space on it. ${RESUMES}`,
      };
    case 'database-busy':
      return {
        what: folder
          ? `Recording paused: another program holds the session database in ${folder}.`
          : 'Recording paused: another program holds the session database.',
        todo: `Close the other program (or another Korvel Desktop) that has it open. ${RESUMES}`,
      };
    case 'write-error':
      return {
        what: s.message ?? 'Recording paused: a write failed.',
        todo: folder ? `Check that ${folder} can be written. ${RESUMES}` : RESUMES,
      };
    default:
      return { what: s.message ?? 'Recording paused', todo: null };
  }
}

/**
 * A band across the frame, above the sidebar and the page, while recording
 * is paused because writes fail. It takes its own room (the frame below
 * moves down) and goes away by itself once writes work again.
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
  const { what, todo } = pauseText(status);
  return (
    <div
      role="status"
      className="alert alert-warning shrink-0 items-start rounded-none border-x-0 border-t-0 px-4 py-2 text-sm"
      data-testid="recording-paused"
    >
      <Icon name="warning" className="h-5 w-5" />
      <div className="min-w-0">
        <p className="break-words font-semibold" data-testid="recording-paused-what">
          {what}
        </p>
        {todo && <p>{todo}</p>}
      </div>
    </div>
  );
}
