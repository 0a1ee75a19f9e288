import { useEffect, useMemo, useRef, useState } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { describeFailure } from '../../../lib/errors';
import type { WatchedProviderId } from '../../../lib/providers';
import type { ProviderConfig } from '../../../lib/types';
import { useDirectoryExists } from '../api/directoryExists';
import { projectsKey, projectsQuery, useProjects } from '../api/projects';
import { useProviderConfig } from '../api/providerConfig';
import { useSaveProviderConfig } from '../api/saveProviderConfig';
import { useStartWatcher, useStopWatcher } from '../api/watcherControl';
import { shownFolder } from '../model/watchingState';
import { useWatcherStatus } from '../api/watcherStatus';
import type { ProviderEntry } from '../model/catalogue';
import {
  canStart as canStartFor,
  defaultWorkingCopy,
  effectiveDirectory,
  fromStored,
  hasWatcherControls,
  planChange,
  startList,
  type ConfigChange,
} from '../model/workingCopy';

export type PendingMode = 'Metrics Only' | 'Transcript and Metrics';

/** The provider card's working copy, what it reads, and the moves that save it and drive the watcher. */
export function useProviderSettings(entry: ProviderEntry) {
  const id = entry.id;
  const client = useQueryClient();
  const stored = useProviderConfig(id);
  const save = useSaveProviderConfig();
  const controls = hasWatcherControls(id);
  const watcher = useWatcherStatus(id, controls);
  // The hooks run for every provider; they are called only where there are controls.
  const start = useStartWatcher(id as WatchedProviderId);
  const stop = useStopWatcher(id as WatchedProviderId);

  const [wc, setWc] = useState<ProviderConfig>(() => defaultWorkingCopy(entry));
  const [pending, setPending] = useState<PendingMode | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);

  useEffect(() => {
    if (stored.data) setWc(fromStored(stored.data, entry));
  }, [stored.data, stored.dataUpdatedAt, entry]);

  const dir = effectiveDirectory(wc, entry);
  const exists = useDirectoryExists(dir).data;
  const scan = useProjects(id, wc.enabled ? dir : '');
  // The tool made its folder: its projects are read again, the empty list
  // of before is stale.
  const existed = useRef(exists);
  useEffect(() => {
    if (existed.current === false && exists === true) void client.invalidateQueries({ queryKey: projectsKey(id, dir) });
    existed.current = exists;
  }, [exists, client, id, dir]);
  const scanned = useMemo(() => (wc.enabled ? scan.data ?? [] : []), [wc.enabled, scan.data]);
  const running = watcher.data?.is_running ?? false;
  const waiting = watcher.data?.waiting_for;
  const waitingFor = waiting ? shownFolder(waiting, dir) : null;
  const setAside = watcher.data?.settings_set_aside ?? null;
  const loading = stored.data === undefined && stored.isLoading;
  // Settings that cannot be read (the native side names the file and why):
  // the card starts from the defaults, and a save keeps the file aside.
  const loadError = stored.error ? describeFailure(stored.error, 'Reading the settings') : null;
  const busy = loading || save.isPending;

  const fail = (what: string) => (e: unknown) => setActionError(`${what}: ${describeFailure(e, what)}`);

  // With "ALL" the start list is the scanned projects; a provider just
  // enabled has not been scanned yet, so the scan is read first. With none
  // (the tool has written nothing, or is not installed yet) the watcher
  // still starts: it follows every project to come.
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
    if (list.length > 0 || next.projectSelection === 'ALL') start.mutateAsync(list).catch(fail('Starting the watcher'));
  };

  const persist = (next: ProviderConfig) => save.mutateAsync({ providerId: id, config: next });

  const apply = (change: ConfigChange, confirmed = false) => {
    const plan = planChange(wc, change, entry, confirmed);
    if (plan.kind === 'confirm') {
      setPending(plan.mode as PendingMode);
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
    // A watcher waiting for its tool's folder is stopped too.
    if (!v && (running || waitingFor)) stop.mutateAsync().catch(fail('Stopping the watcher'));
    setWc(next);
    setActionError(null);
    persist(next).then(() => {
      if (v && !running && canStartFor(next, id)) startWith(next);
    }, fail('Saving the settings'));
  };

  const confirmPending = () => {
    const mode = pending!;
    setPending(null);
    apply({ syncMode: mode }, true);
  };

  return {
    wc,
    dir,
    exists,
    scan,
    scanned,
    loading,
    loadError,
    setAside,
    busy,
    controls,
    actionError,
    pending,
    apply,
    toggleEnabled,
    confirmPending,
    cancelPending: () => setPending(null),
    watcher: {
      running,
      waitingFor,
      busy: start.isPending || stop.isPending,
      starting: start.isPending,
      stopping: stop.isPending,
      canStart: canStartFor(wc, id),
      start: () => start.mutateAsync(startList(wc, scanned)).catch(fail('Starting the watcher')),
      stop: () => stop.mutateAsync().catch(fail('Stopping the watcher')),
    },
  };
}

export type ProviderSettings = ReturnType<typeof useProviderSettings>;
