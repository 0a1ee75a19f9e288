import { useEffect, useMemo, useRef, useState } from 'react';
import { Navigate, useLocation, useNavigate, useParams, useSearchParams } from 'react-router-dom';
import { useQueryClient } from '@tanstack/react-query';
import { ConfirmDialog } from '../../../components/ConfirmDialog';
import { Icon } from '../../../components/Icon';
import { Spinner } from '../../../components/Spinner';
import { invokeService } from '../../../lib/commands';
import { describeFailure } from '../../../lib/errors';
import type { ProviderConfig, SyncMode } from '../../../lib/types';
import { ProviderLogPanel } from '../../../components/ProviderLogPanel';
import { useAuth } from '../../settings';
import { useDirectoryExists } from '../api/directoryExists';
import { useImportHistory, useSyncProgress } from '../api/historyImport';
import { projectsKey, projectsQuery, useProjects } from '../api/projects';
import { useProviderConfig } from '../api/providerConfig';
import { useSaveProviderConfig } from '../api/saveProviderConfig';
import { useSetupInstructions } from '../api/setupInstructions';
import { useStartWatcher, useStopWatcher } from '../api/watcherControl';
import { useWatcherStatus } from '../api/watcherStatus';
import { catalogueEntry, type ProviderEntry } from '../model/catalogue';
import { relativeTime } from '../model/relativeTime';
import {
  canStart as canStartFor,
  CONFIRMATIONS,
  defaultWorkingCopy,
  effectiveDirectory,
  fromStored,
  hasWatcherControls,
  planChange,
  projectKey,
  startList,
  toggleProject,
  watcherHint,
  type ConfigChange,
} from '../model/workingCopy';
import { ProviderIcon } from '../../../components/ProviderIcon';
import { SetupInstructionsPanel } from './SetupInstructionsPanel';

export function ProviderPage() {
  const { providerId } = useParams();
  const entry = catalogueEntry(providerId);
  if (!entry) return <Navigate to="/overview" replace />;
  return <ProviderPageFor key={entry.id} entry={entry} />;
}

function ProviderPageFor({ entry }: { entry: ProviderEntry }) {
  const [params] = useSearchParams();
  const [view, setView] = useState<'settings' | 'logs'>(params.get('showLogs') === 'true' ? 'logs' : 'settings');
  useEffect(() => {
    if (params.get('showLogs') === 'true') setView('logs');
  }, [params]);

  if (view === 'logs')
    return (
      <div className="-m-6 h-[calc(100vh-60px)]">
        <ProviderLogPanel
          provider={entry.id}
          providerName={entry.name}
          fullHeight
          showBackButton
          onBack={() => setView('settings')}
        />
      </div>
    );
  return <ProviderSettingsCard entry={entry} onShowLogs={() => setView('logs')} />;
}

const SYNC_OPTIONS: { value: SyncMode; label: string }[] = [
  { value: 'Nothing', label: 'Nothing' },
  { value: 'Metrics Only', label: 'Metrics Only' },
  { value: 'Transcript and Metrics', label: 'Transcript & Metrics' },
];

// Typing in the home directory saves after this pause, or on leaving the field.
const HOME_EDIT_PAUSE_MS = 700;

function ProviderSettingsCard({ entry, onShowLogs }: { entry: ProviderEntry; onShowLogs: () => void }) {
  const id = entry.id;
  const client = useQueryClient();
  const navigate = useNavigate();
  const location = useLocation();
  const { user } = useAuth();
  const stored = useProviderConfig(id);
  const save = useSaveProviderConfig();
  const controls = hasWatcherControls(id);
  const watcher = useWatcherStatus(id, controls);
  const start = useStartWatcher(id as 'claude-code');
  const stop = useStopWatcher(id as 'claude-code');

  const [wc, setWc] = useState<ProviderConfig>(() => defaultWorkingCopy(entry));
  const [pending, setPending] = useState<'Metrics Only' | 'Transcript and Metrics' | null>(null);
  const [highlight, setHighlight] = useState(false);
  const [homeText, setHomeText] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);

  useEffect(() => {
    if (stored.data) setWc(fromStored(stored.data, entry));
  }, [stored.data, stored.dataUpdatedAt, entry]);

  const dir = effectiveDirectory(wc, entry);
  const exists = useDirectoryExists(dir).data;
  const scan = useProjects(id, wc.enabled ? dir : '');
  const scanned = useMemo(() => (wc.enabled ? scan.data ?? [] : []), [wc.enabled, scan.data]);
  const setup = useSetupInstructions(id, entry.setupInstructionsFile);
  const running = watcher.data?.is_running ?? false;
  const busy = (stored.data === undefined && stored.isLoading) || save.isPending;
  const watcherBusy = start.isPending || stop.isPending;
  const canStart = canStartFor(wc, exists, id);
  const lockedOut = busy || !wc.enabled || exists === false;

  const fail = (what: string) => (e: unknown) => setActionError(`${what}: ${describeFailure(e, what)}`);

  // With "ALL" the start list is the scanned projects; a provider just
  // enabled has not been scanned yet, so the scan is read first.
  const startWith = async (next: ProviderConfig) => {
    let projects = scanned;
    if (next.projectSelection === 'ALL' && projects.length === 0) {
      try {
        projects = await client.fetchQuery(projectsQuery(id, effectiveDirectory(next, entry)));
      } catch {
        projects = [];
      }
    }
    const list = startList(next, projects);
    if (list.length > 0) start.mutateAsync(list).catch(fail('Starting the watcher'));
  };

  const persist = (next: ProviderConfig) => save.mutateAsync({ providerId: id, config: next });

  const apply = (change: ConfigChange, confirmed = false) => {
    const plan = planChange(wc, change, entry, confirmed);
    if (plan.kind === 'confirm') {
      setPending(plan.mode as 'Metrics Only');
      return;
    }
    if (plan.rescan) void client.invalidateQueries({ queryKey: projectsKey(id, dir) });
    setWc(plan.next);
    if (!plan.save) return;
    setActionError(null);
    persist(plan.next).then(() => {
      if (!running && controls) startWith(plan.next);
    }, fail('Saving the settings'));
  };

  const toggleEnabled = (v: boolean) => {
    const next = { ...wc, enabled: v };
    if (v && !next.homeDirectory) next.homeDirectory = entry.defaultHomeDirectory;
    if (!v && running) stop.mutateAsync().catch(fail('Stopping the watcher'));
    setWc(next);
    setActionError(null);
    persist(next).then(() => {
      if (v && !running && canStartFor(next, exists, id)) startWith(next);
    }, fail('Saving the settings'));
  };

  // The home directory field keeps its own text and applies it after a pause or on blur.
  const homeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const commitHome = (text: string) => {
    if (homeTimer.current) clearTimeout(homeTimer.current);
    homeTimer.current = null;
    setHomeText(null);
    if (text !== wc.homeDirectory) apply({ homeDirectory: text });
  };
  const editHome = (text: string) => {
    setHomeText(text);
    if (homeTimer.current) clearTimeout(homeTimer.current);
    homeTimer.current = setTimeout(() => commitHome(text), HOME_EDIT_PAUSE_MS);
  };
  useEffect(() => () => void (homeTimer.current && clearTimeout(homeTimer.current)), []);

  const browse = async () => {
    try {
      const picked = await invokeService('plugin:dialog|open', {
        options: { directory: true, multiple: false, defaultPath: wc.homeDirectory || entry.defaultHomeDirectory },
      });
      if (typeof picked === 'string' && picked) commitHome(picked);
    } catch (e) {
      console.error('Error opening folder picker:', e);
    }
  };

  // Arrival with #sync-mode: highlight and scroll to the section, then drop the hash.
  useEffect(() => {
    if (location.hash !== '#sync-mode') return;
    setHighlight(true);
    const scroll = setTimeout(
      () => document.getElementById('sync-mode')?.scrollIntoView({ behavior: 'smooth', block: 'center' }),
      100,
    );
    const clear = setTimeout(() => {
      setHighlight(false);
      navigate(location.pathname + location.search, { replace: true });
    }, 3000);
    return () => {
      clearTimeout(scroll);
      clearTimeout(clear);
    };
  }, [location.hash, location.pathname, location.search, navigate]);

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
              onChange={(e) => toggleEnabled(e.target.checked)}
            />
          </label>
        </div>

        {actionError && (
          <div role="alert" className="alert alert-error alert-soft text-sm">
            <Icon name="xCircle" /> <span>{actionError}</span>
          </div>
        )}

        <div className="divider my-0" />
        {setup.data && (
          <SetupInstructionsPanel
            text={setup.data}
            isLoading={setup.isLoading}
            isInstalled={exists !== false}
            providerName={entry.name}
          />
        )}

        {exists === false && (
          <div role="alert" className="alert alert-warning alert-soft">
            <Icon name="warning" />
            <div>
              <h3 className="font-bold">Provider Not Installed</h3>
              <p className="text-sm">
                The directory <code className="rounded bg-base-200 px-1">{dir}</code> does not exist. Install{' '}
                {entry.name} or set a custom directory below to enable this provider.
              </p>
            </div>
          </div>
        )}

        <section data-tour="home-directory">
          <h2 className="mb-2 font-semibold">Home Directory</h2>
          <div className="join w-full">
            <input
              className="input join-item w-full font-mono text-sm"
              aria-label="Home directory"
              value={homeText ?? wc.homeDirectory}
              placeholder={entry.defaultHomeDirectory}
              disabled={stored.data === undefined && stored.isLoading}
              onChange={(e) => editHome(e.target.value)}
              onBlur={(e) => homeText !== null && commitHome(e.target.value)}
              onKeyDown={(e) => e.key === 'Enter' && commitHome((e.target as HTMLInputElement).value)}
            />
            <button className="btn join-item" disabled={busy} onClick={browse}>
              Browse...
            </button>
          </div>
          <p className="mt-1 text-xs text-base-content/70">
            Tip: Press Ctrl+H in the folder picker to show hidden folders like .claude
          </p>
        </section>

        {controls && (
          <section data-tour="file-watching" className={!wc.enabled ? 'opacity-70' : ''}>
            <h2 className="mb-2 font-semibold">File Watching</h2>
            <div className="flex flex-wrap items-center gap-3">
              <span className={`h-2.5 w-2.5 rounded-full ${running ? 'bg-success' : 'bg-base-content/30'}`} />
              <span className="text-sm" data-testid="watcher-state">
                {running ? 'Watching files' : 'Not watching'}
              </span>
              {running ? (
                <button
                  className="btn btn-sm btn-outline"
                  disabled={watcherBusy || !wc.enabled}
                  onClick={() => stop.mutateAsync().catch(fail('Stopping the watcher'))}
                >
                  {stop.isPending ? (
                    <>
                      <Spinner size="xs" /> Pausing...
                    </>
                  ) : (
                    'Pause Watching'
                  )}
                </button>
              ) : (
                <button
                  className="btn btn-sm btn-primary"
                  disabled={!canStart || watcherBusy || !wc.enabled}
                  onClick={() => start.mutateAsync(startList(wc, scanned)).catch(fail('Starting the watcher'))}
                >
                  {start.isPending ? (
                    <>
                      <Spinner size="xs" /> Resuming...
                    </>
                  ) : (
                    'Resume Watching'
                  )}
                </button>
              )}
            </div>
            {!running && !canStart && <p className="mt-1 text-xs text-base-content/70">{watcherHint(wc, exists)}</p>}
          </section>
        )}

        {user && (
          <section
            id="sync-mode"
            data-tour="sync-mode"
            className={`-mx-2 rounded-box px-2 py-1 transition-colors duration-1000 ${highlight ? 'bg-warning/20' : ''}`}
          >
            <h2 className="mb-2 font-semibold">Synchronization</h2>
            <div className="flex flex-wrap gap-4" role="radiogroup" aria-label="Synchronization">
              {SYNC_OPTIONS.map((o) => (
                <label key={o.value} className="label cursor-pointer gap-2 text-base-content">
                  <input
                    type="radio"
                    className="radio radio-primary radio-sm"
                    name={`sync-mode-${id}`}
                    checked={wc.syncMode === o.value}
                    disabled={lockedOut}
                    onChange={() => apply({ syncMode: o.value })}
                  />
                  {o.label}
                </label>
              ))}
            </div>
            {wc.syncMode === 'Nothing' && <p className="mt-1 text-sm text-warning">⚠ Sessions will only be stored locally</p>}
            {wc.syncMode === 'Metrics Only' && (
              <p className="mt-1 text-sm text-info">🔒 Privacy mode: Transcripts stay local, only metrics synced</p>
            )}
          </section>
        )}

        {/* Off or missing: the controls are disabled (and drawn so); the text stays readable. */}
        <section>
          <h2 className="mb-2 font-semibold">Projects</h2>
          <div className="flex flex-wrap gap-4" role="radiogroup" aria-label="Projects">
            {[
              ['ALL', 'All projects'],
              ['SELECTED', 'Selected only'],
            ].map(([value, label]) => (
              <label key={value} className="label cursor-pointer gap-2 text-base-content">
                <input
                  type="radio"
                  className="radio radio-primary radio-sm"
                  name={`projects-${id}`}
                  checked={wc.projectSelection === value}
                  disabled={lockedOut}
                  onChange={() => apply({ projectSelection: value })}
                />
                {label}
              </label>
            ))}
          </div>
        </section>

        {wc.projectSelection === 'SELECTED' && (
          <section>
            <div className="mb-2 flex items-center gap-2 text-sm font-medium">
              Available Projects {scan.isFetching && <Spinner size="xs" />}
            </div>
            <div className="max-h-48 overflow-y-auto rounded-box border border-base-300 p-2" data-testid="project-list">
              {scanned.length === 0 ? (
                <p className="p-2 text-sm text-base-content/70">
                  {scan.isLoading ? 'Scanning projects...' : 'No projects found'}
                </p>
              ) : (
                <div className="grid grid-cols-1 gap-1 md:grid-cols-2">
                  {scanned.map((p) => {
                    const key = projectKey(id, p);
                    return (
                      <label key={key} className="flex cursor-pointer items-center gap-2 rounded px-2 py-1 hover:bg-base-200">
                        <input
                          type="checkbox"
                          className="checkbox checkbox-sm checkbox-primary"
                          checked={wc.selectedProjects.includes(key)}
                          disabled={lockedOut}
                          onChange={() => apply({ selectedProjects: toggleProject(wc.selectedProjects, key) })}
                        />
                        <span className="min-w-0 flex-1 truncate text-sm" title={p.name}>
                          {p.name}
                        </span>
                        <span className="text-xs text-base-content/70">{relativeTime(p.lastModified, true)}</span>
                      </label>
                    );
                  })}
                </div>
              )}
            </div>
          </section>
        )}

        <HistoryImport providerId={id} enabled={wc.enabled && exists !== false && !busy} />

        {wc.lastScanned && (
          <p className="text-xs text-base-content/70">Last scanned: {relativeTime(wc.lastScanned, false)} ago</p>
        )}
        {busy && (
          <div className="flex justify-center">
            <Spinner size="sm" />
          </div>
        )}
      </div>

      <ConfirmDialog
        isOpen={pending !== null}
        title={pending ? CONFIRMATIONS[pending].title : ''}
        message={pending ? CONFIRMATIONS[pending].message : ''}
        confirmText="Enable"
        cancelText="Cancel"
        variant="warning"
        onConfirm={() => {
          const mode = pending!;
          setPending(null);
          apply({ syncMode: mode }, true);
        }}
        onCancel={() => setPending(null)}
      />
    </div>
  );
}

// Reads every past session of the provider into the local database.
function HistoryImport({ providerId, enabled }: { providerId: string; enabled: boolean }) {
  const run = useImportHistory(providerId);
  const progress = useSyncProgress(providerId, run.isPending);
  const found = run.data?.length;
  return (
    <section data-testid="history-import">
      <h2 className="mb-2 font-semibold">Import History</h2>
      <div className="flex flex-wrap items-center gap-3">
        <button className="btn btn-sm btn-outline" disabled={!enabled || run.isPending} onClick={() => run.mutate()}>
          {run.isPending ? <Spinner size="xs" /> : <Icon name="download" className="h-4 w-4" />}
          Import Past Sessions
        </button>
        <span className="text-sm text-base-content/70">
          {run.isPending
            ? progress.data?.total_sessions
              ? `Recording ${progress.data.total_sessions} sessions...`
              : 'Scanning past sessions...'
            : run.isSuccess
              ? `Imported ${found} ${found === 1 ? 'session' : 'sessions'}`
              : 'Reads every past session of this provider into Korvel.'}
        </span>
      </div>
      {run.isPending && <progress className="progress progress-primary mt-2 w-full" aria-label="Import progress" />}
      {run.isError && (
        <p role="alert" className="mt-2 text-sm text-error">
          {describeFailure(run.error, 'Importing past sessions')}
        </p>
      )}
    </section>
  );
}
