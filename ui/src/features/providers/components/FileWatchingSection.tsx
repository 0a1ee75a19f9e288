import { Spinner } from '../../../components/Spinner';
import { watchingState } from '../model/watchingState';
import type { ProviderSettings } from './useProviderSettings';

const DOT = { on: 'bg-success', waiting: 'bg-warning', off: 'bg-base-content/30' };

/**
 * The watcher's state with Pause and Resume where they can change it; a
 * stopped watcher that cannot start says why, a waiting one what it waits for.
 */
export function FileWatchingSection({
  watcher,
  enabled,
  hint,
  toolName,
  recordingOff,
}: {
  watcher: ProviderSettings['watcher'];
  enabled: boolean;
  hint: string;
  toolName: string;
  recordingOff: string | null;
}) {
  const { running, busy } = watcher;
  const state = watchingState({ running, waitingFor: watcher.waitingFor, recordingOff, toolName });
  return (
    <section data-tour="file-watching" className={!enabled ? 'opacity-70' : ''}>
      <h2 className="mb-2 font-semibold">File Watching</h2>
      <div className="flex flex-wrap items-center gap-3">
        <span className={`h-2.5 w-2.5 shrink-0 rounded-full ${DOT[state.tone]}`} />
        <span className="min-w-0 break-words text-sm" data-testid="watcher-state">
          {state.text}
        </span>
        {state.controls === 'pause' && (
          <button className="btn btn-sm btn-outline" disabled={busy || !enabled} onClick={watcher.stop}>
            {watcher.stopping ? (
              <>
                <Spinner size="xs" /> Pausing...
              </>
            ) : (
              'Pause Watching'
            )}
          </button>
        )}
        {state.controls === 'resume' && (
          <button className="btn btn-sm btn-primary" disabled={!watcher.canStart || busy || !enabled} onClick={watcher.start}>
            {watcher.starting ? (
              <>
                <Spinner size="xs" /> Resuming...
              </>
            ) : (
              'Resume Watching'
            )}
          </button>
        )}
      </div>
      {state.controls === 'resume' && !watcher.canStart && <p className="mt-1 text-xs text-base-content/70">{hint}</p>}
    </section>
  );
}
