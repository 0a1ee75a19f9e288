// The line beside the history import button.

export interface ImportState {
  pending: boolean;
  succeeded: boolean;
  /** Sessions the running import has found so far, when the native side says. */
  total?: number;
  /** Sessions the finished import recorded. */
  found?: number;
}

export function importStatusText({ pending, succeeded, total, found }: ImportState): string {
  if (pending) return total ? `Recording ${total} sessions...` : 'Scanning past sessions...';
  if (succeeded) return `Imported ${found} ${found === 1 ? 'session' : 'sessions'}`;
  return 'Reads every past session of this provider into Korvel.';
}
