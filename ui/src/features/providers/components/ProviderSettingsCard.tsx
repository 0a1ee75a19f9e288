import { ConfirmDialog } from '../../../components/ConfirmDialog';
import { Icon } from '../../../components/Icon';
import { ProviderIcon } from '../../../components/ProviderIcon';
import { Spinner } from '../../../components/Spinner';
import { useRecordingOff } from '../../../lib/storeNotice';
import { useAuth } from '../../settings';
import { useSetupInstructions } from '../api/setupInstructions';
import type { ProviderEntry } from '../model/catalogue';
import { relativeTime } from '../model/relativeTime';
import { CONFIRMATIONS, watcherHint } from '../model/workingCopy';
import { FileWatchingSection } from './FileWatchingSection';
import { HistoryImport } from './HistoryImport';
import { HomeDirectoryField } from './HomeDirectoryField';
import { ProjectsSection } from './ProjectsSection';
import { SetupInstructionsPanel } from './SetupInstructionsPanel';
import { SyncModeSection } from './SyncModeSection';
import { useHashHighlight } from './useHashHighlight';
import { useProviderSettings } from './useProviderSettings';

export function ProviderSettingsCard({ entry, onShowLogs }: { entry: ProviderEntry; onShowLogs: () => void }) {
  const id = entry.id;
  const { user } = useAuth();
  const s = useProviderSettings(entry);
  const { wc, exists, busy } = s;
  const setup = useSetupInstructions(id, entry.setupInstructionsFile);
  const highlight = useHashHighlight('sync-mode');
  const recordingOff = useRecordingOff();
  const lockedOut = busy || !wc.enabled || exists === false;

  return (
    <div className="card border border-base-300 bg-base-100 shadow-sm">
      <div className="card-body gap-5">
        <div className="flex flex-wrap items-start gap-4">
          <div className="flex h-10 w-10 items-center justify-center rounded-lg bg-base-200">
            <ProviderIcon providerId={id} size={24} />
          </div>
          <div className="min-w-0 flex-1">
            <h1 className="text-2xl font-bold">{entry.name}</h1>
            <p className="text-sm text-base-content/70">{entry.description}</p>
          </div>
          <button className="btn btn-sm btn-outline" data-tour="provider-logs-button" onClick={onShowLogs}>
            <Icon name="document" className="h-4 w-4" /> Logs
          </button>
          <label className="label cursor-pointer gap-2" data-tour="enable-toggle">
            <span className="font-medium text-base-content">Enabled</span>
            <input
              type="checkbox"
              className="toggle toggle-primary"
              checked={wc.enabled}
              disabled={busy}
              onChange={(e) => s.toggleEnabled(e.target.checked)}
            />
          </label>
        </div>

        {s.loadError && (
          <div role="alert" className="alert alert-warning alert-soft text-sm" data-testid="provider-settings-error">
            <Icon name="warning" />
            <div>
              <h3 className="font-bold">The saved settings cannot be read</h3>
              <p className="break-all">{s.loadError}</p>
              <p>The defaults are shown. Saving keeps the unreadable file aside and starts the watcher when enabled.</p>
            </div>
          </div>
        )}

        {s.setAside && (
          <div role="alert" className="alert alert-warning alert-soft text-sm">
            <Icon name="warning" />
            <div>
              <h3 className="font-bold">The saved settings could not be read and were set aside</h3>
              <p className="break-all">{s.setAside}</p>
              <p>Recording goes on with the defaults shown. Saving keeps your own settings.</p>
            </div>
          </div>
        )}

        {s.actionError && (
          <div role="alert" className="alert alert-error alert-soft text-sm">
            <Icon name="xCircle" /> <span>{s.actionError}</span>
          </div>
        )}

        <div className="divider my-0" />
        {setup.data && (
          <SetupInstructionsPanel text={setup.data} isLoading={setup.isLoading} isInstalled={exists !== false} providerName={entry.name} />
        )}

        {exists === false && (
          <div role="alert" className="alert alert-warning alert-soft">
            <Icon name="warning" />
            <div>
              <h3 className="font-bold">Provider Not Installed</h3>
              <p className="text-sm">
                The directory <code className="rounded bg-base-200 px-1">{s.dir}</code> does not exist. Install{' '}
                {entry.name} or set a custom directory below to enable this provider.
              </p>
            </div>
          </div>
        )}

        <HomeDirectoryField
          value={wc.homeDirectory}
          defaultDirectory={entry.defaultHomeDirectory}
          loading={s.loading}
          busy={busy}
          onCommit={(homeDirectory) => s.apply({ homeDirectory })}
        />

        {s.controls && (
          <FileWatchingSection
            watcher={s.watcher}
            enabled={wc.enabled}
            hint={watcherHint(wc)}
            toolName={entry.name}
            recordingOff={recordingOff}
          />
        )}

        {user && (
          <SyncModeSection
            providerId={id}
            mode={wc.syncMode}
            highlight={highlight}
            disabled={lockedOut}
            onPick={(syncMode) => s.apply({ syncMode })}
          />
        )}

        <ProjectsSection
          providerId={id}
          selection={wc.projectSelection}
          selected={wc.selectedProjects}
          scanned={s.scanned}
          scanning={s.scan.isLoading}
          fetching={s.scan.isFetching}
          disabled={lockedOut}
          onSelection={(projectSelection) => s.apply({ projectSelection })}
          onSelected={(selectedProjects) => s.apply({ selectedProjects })}
        />

        {/* Nothing can be imported into a store that is off: the watcher's line says why. */}
        {!recordingOff && <HistoryImport providerId={id} enabled={wc.enabled && exists !== false && !busy} recordingOff={recordingOff} />}

        {wc.lastScanned && <p className="text-xs text-base-content/70">Last scanned: {relativeTime(wc.lastScanned, false)} ago</p>}
        {busy && (
          <div className="flex justify-center">
            <Spinner size="sm" />
          </div>
        )}
      </div>

      <ConfirmDialog
        isOpen={s.pending !== null}
        title={s.pending ? CONFIRMATIONS[s.pending].title : ''}
        message={s.pending ? CONFIRMATIONS[s.pending].message : ''}
        confirmText="Enable"
        cancelText="Cancel"
        variant="warning"
        onConfirm={s.confirmPending}
        onCancel={s.cancelPending}
      />
    </div>
  );
}
