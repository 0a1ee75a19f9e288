import { catalogueEntry, type ProviderId } from '../model/catalogue';
import { deriveProviderStatus } from '../model/status';
import { useDirectoryExists } from './directoryExists';
import { useProviderConfig } from './providerConfig';
import { useAllWatcherStatuses } from './watcherStatus';

export function useProviderStatus(providerId: string) {
  const entry = catalogueEntry(providerId);
  const watchers = useAllWatcherStatuses();
  const watcher = watchers.find((w) => w.id === providerId)?.query;
  const config = useProviderConfig(providerId);
  const dir = config.data?.homeDirectory || entry?.defaultHomeDirectory || '';
  const exists = useDirectoryExists(dir);
  const watcherError = entry ? watcher?.error ?? null : new Error(`Unknown provider: ${providerId}`);
  return {
    status: deriveProviderStatus(config.data, exists.data),
    isRunning: watcher?.data?.is_running ?? false,
    isLoading: (!!watcher && watcher.data === undefined && watcher.isLoading) || (config.data === undefined && config.isLoading),
    error: watcherError ?? config.error ?? null,
    refetch: async () => {
      await config.refetch();
      await watcher?.refetch();
    },
  };
}

export type { ProviderId };
