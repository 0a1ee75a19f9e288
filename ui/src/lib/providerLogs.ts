import { queryOptions, useQuery } from '@tanstack/react-query';
import { invokeCommand } from './commands';

export const providerLogsKey = (provider: string, maxLines: number) => ['provider-logs', provider, maxLines] as const;
export const loadProviderLogs = (provider: string, maxLines: number) =>
  invokeCommand('get_provider_logs', { provider, maxLines });

// Polls every 5 s while a log view is shown.
export const providerLogsQuery = (provider: string, maxLines: number) =>
  queryOptions({
    queryKey: providerLogsKey(provider, maxLines),
    queryFn: () => loadProviderLogs(provider, maxLines),
    refetchInterval: 5000,
    enabled: !!provider,
  });

export function useProviderLogs(provider: string, maxLines: number) {
  return useQuery(providerLogsQuery(provider, maxLines));
}
