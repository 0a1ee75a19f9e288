import { queryOptions, useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { invokeCommand } from '../../../lib/commands';

// Reading every past session of a provider into the local database.
export const scanHistoricalSessions = (providerId: string) => invokeCommand('scan_historical_sessions', { providerId });
export const loadSyncProgress = (providerId: string) => invokeCommand('get_session_sync_progress', { providerId });

export const syncProgressKey = (providerId: string) => ['session-sync-progress', providerId] as const;
export const syncProgressQuery = (providerId: string, polling: boolean) =>
  queryOptions({
    queryKey: syncProgressKey(providerId),
    queryFn: () => loadSyncProgress(providerId),
    refetchInterval: polling ? 500 : false,
    staleTime: 0,
    retry: false,
  });

export function useSyncProgress(providerId: string, polling: boolean) {
  return useQuery({ ...syncProgressQuery(providerId, polling), enabled: polling });
}

export function useImportHistory(providerId: string) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: () => scanHistoricalSessions(providerId),
    onSettled: () => {
      void client.invalidateQueries({ queryKey: ['local-sessions'] });
      void client.invalidateQueries({ queryKey: syncProgressKey(providerId) });
    },
  });
}
