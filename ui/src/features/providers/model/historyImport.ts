// The line beside the history import button.

export interface ImportState {
  pending: boolean;
  succeeded: boolean;
  /** Sessions the running import has found so far, when the native side says. */
  total?: number;
  /** Sessions the finished import recorded. */
  found?: number;
  /** Why nothing is recorded (the session database), or null. */
  recordingOff?: string | null;
}

export function importStatusText({ pending, succeeded, total, found, recordingOff }: ImportState): string {
  if (pending) return total ? `Recording ${total} sessions...` : 'Scanning past sessions...';
  // Whatever a host answers, nothing reaches a store that is off.
  if (succeeded && recordingOff) return `Nothing was imported: ${recordingOff}`;
  if (succeeded) return `Imported ${found} ${found === 1 ? 'session' : 'sessions'}`;
  return 'Reads every past session of this provider into Korvel.';
}
