import { Spinner } from '../../../components/Spinner';
import type { ProviderSettings } from './useProviderSettings';

/** The watcher's state with Pause and Resume; a stopped watcher that cannot start says why. */
export function FileWatchingSection({ watcher, enabled, hint }: { watcher: ProviderSettings['watcher']; enabled: boolean; hint: string }) {
  const { running, busy } = watcher;
  return (
    <section data-tour="file-watching" className={!enabled ? 'opacity-70' : ''}>
      <h2 className="mb-2 font-semibold">File Watching</h2>
      <div className="flex flex-wrap items-center gap-3">
        <span className={`h-2.5 w-2.5 rounded-full ${running ? 'bg-success' : 'bg-base-content/30'}`} />
        <span className="text-sm" data-testid="watcher-state">
          {running ? 'Watching files' : 'Not watching'}
        </span>
        {running ? (
          <button className="btn btn-sm btn-outline" disabled={busy || !enabled} onClick={watcher.stop}>
            {watcher.stopping ? (
              <>
                <Spinner size="xs" /> Pausing...
              </>
            ) : (
              'Pause Watching'
            )}
          </button>
        ) : (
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
      {!running && !watcher.canStart && <p className="mt-1 text-xs text-base-content/70">{hint}</p>}
    </section>
  );
}
