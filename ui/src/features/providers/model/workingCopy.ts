// The provider page's editing rules, kept apart from the screen.
import type { ProjectInfo, ProviderConfig, SyncMode } from '../../../lib/types';
import { isProviderId, PROVIDER_TRAITS, type WatchedProviderId } from '../../../lib/providers';
import type { ProviderEntry } from './catalogue';

export const hasWatcherControls = (id: string): id is WatchedProviderId => isProviderId(id) && PROVIDER_TRAITS[id].watcherControls;

export function defaultWorkingCopy(entry: ProviderEntry): ProviderConfig {
  return {
    enabled: false,
    homeDirectory: entry.defaultHomeDirectory,
    projectSelection: 'ALL',
    selectedProjects: [],
    lastScanned: null,
    syncMode: 'Nothing',
  };
}

/** The stored configuration, with an empty home directory replaced by the default. */
export function fromStored(config: ProviderConfig, entry: ProviderEntry): ProviderConfig {
  return { ...config, homeDirectory: config.homeDirectory || entry.defaultHomeDirectory };
}

export const effectiveDirectory = (wc: ProviderConfig, entry: ProviderEntry) =>
  wc.homeDirectory || entry.defaultHomeDirectory;

export const projectKey = (providerId: string, p: ProjectInfo) =>
  isProviderId(providerId) && PROVIDER_TRAITS[providerId].projectsByPath ? p.path : p.name;

export function startList(wc: ProviderConfig, scanned: readonly ProjectInfo[]): string[] {
  return wc.projectSelection === 'ALL' ? scanned.map((p) => p.name) : [...wc.selectedProjects];
}

/**
 * Whether the watcher can be started. A home folder the tool has not made
 * yet is no reason not to: the watcher waits for it.
 */
export function canStart(wc: ProviderConfig, providerId: string): boolean {
  return wc.enabled && hasWatcherControls(providerId) && (wc.projectSelection === 'ALL' || wc.selectedProjects.length > 0);
}

/** The line under a stopped watcher that cannot start. */
export function watcherHint(wc: ProviderConfig): string {
  if (!wc.enabled) return 'Enable the provider to start file watching';
  if (wc.projectSelection === 'SELECTED' && wc.selectedProjects.length === 0)
    return 'Select at least one project to watch';
  return 'Configure your projects above to start watching';
}

export const SYNC_OPTIONS: readonly { value: SyncMode; label: string }[] = [
  { value: 'Nothing', label: 'Nothing' },
  { value: 'Metrics Only', label: 'Metrics Only' },
  { value: 'Transcript and Metrics', label: 'Transcript & Metrics' },
];

export const PROJECT_OPTIONS: readonly { value: ProviderConfig['projectSelection']; label: string }[] = [
  { value: 'ALL', label: 'All projects' },
  { value: 'SELECTED', label: 'Selected only' },
];

export type ConfigChange = Partial<Pick<ProviderConfig, 'homeDirectory' | 'syncMode' | 'projectSelection' | 'selectedProjects'>>;

export type ChangePlan =
  | { kind: 'confirm'; mode: SyncMode }
  | { kind: 'commit'; next: ProviderConfig; rescan: boolean; save: boolean };

/** What applying a change does: ask first (uploads switched on), or commit it. */
export function planChange(wc: ProviderConfig, change: ConfigChange, entry: ProviderEntry, confirmed = false): ChangePlan {
  if (
    !confirmed &&
    wc.syncMode === 'Nothing' &&
    (change.syncMode === 'Transcript and Metrics' || change.syncMode === 'Metrics Only')
  )
    return { kind: 'confirm', mode: change.syncMode };
  const rescan = change.projectSelection === 'SELECTED' && wc.projectSelection !== 'SELECTED';
  const next = { ...wc, ...change };
  if (!next.homeDirectory) next.homeDirectory = entry.defaultHomeDirectory;
  return { kind: 'commit', next, rescan, save: next.enabled };
}

export function toggleProject(selected: readonly string[], key: string): string[] {
  return selected.includes(key) ? selected.filter((k) => k !== key) : [...selected, key];
}

export const CONFIRMATIONS: Record<'Metrics Only' | 'Transcript and Metrics', { title: string; message: string }> = {
  'Metrics Only': {
    title: 'Enable Privacy-Aware Sync?',
    message:
      'This will upload only session metadata and metrics to the server. Your transcripts will remain completely private on your local machine. Historical and future metrics will be synced.',
  },
  'Transcript and Metrics': {
    title: 'Enable Full Synchronization?',
    message:
      'This will upload all historical and future transcripts and metrics to the server (they can be subsequently deleted there if you need to). Are you sure you want to enable this feature?',
  },
};
