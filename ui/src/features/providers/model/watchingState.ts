// The line a provider page gives its watcher: recording, waiting for the
// tool's folder, off with the store, or stopped (which Resume can change).

export interface WatchingInput {
  running: boolean;
  /** The folder the watcher waits for its tool to create, from its status. */
  waitingFor?: string | null;
  /** Why nothing is recorded at all (the session database), or null. */
  recordingOff: string | null;
  toolName: string;
}

export interface WatchingState {
  tone: 'on' | 'waiting' | 'off';
  text: string;
  /** Whether Pause or Resume can change anything now. */
  controls: 'pause' | 'resume' | 'none';
}

export function watchingState({ running, waitingFor, recordingOff, toolName }: WatchingInput): WatchingState {
  // A watcher that follows files records nothing while the store is off.
  if (recordingOff) return { tone: 'off', text: `Not recording: ${recordingOff}`, controls: 'none' };
  // Some of a selection recorded, another still to be made by the tool.
  if (running && waitingFor)
    return { tone: 'on', text: `Watching files; waiting for ${waitingFor}: recorded once ${toolName} creates it`, controls: 'pause' };
  if (running) return { tone: 'on', text: 'Watching files', controls: 'pause' };
  if (waitingFor)
    return { tone: 'waiting', text: `Waiting for ${waitingFor}: recording starts when ${toolName} creates it`, controls: 'none' };
  return { tone: 'off', text: 'Not watching', controls: 'resume' };
}

/**
 * A folder under the configured one, in the configured one's words: with a
 * home directory given as "~/…" the native side's absolute path is shown
 * "~/…" too, as every other text shows it.
 */
export function shownFolder(path: string, configured: string): string {
  if (!configured.startsWith('~/')) return path;
  const tail = configured.slice(1).replace(/\/+$/, '');
  for (let at = path.lastIndexOf(tail); at > 0; at = path.lastIndexOf(tail, at - 1)) {
    const after = path.charAt(at + tail.length);
    if (after === '' || after === '/') return `~${path.slice(at)}`;
  }
  return path;
}
