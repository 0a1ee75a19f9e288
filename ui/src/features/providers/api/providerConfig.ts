import { queryOptions, useQuery } from '@tanstack/react-query';
import { invokeCommand } from '../../../lib/commands';

export const providerConfigKey = (providerId: string) => ['providerConfig', providerId] as const;
export const loadProviderConfig = (providerId: string) => invokeCommand('load_provider_config_command', { providerId });
export const providerConfigQuery = (providerId: string) =>
  // A failure is the settings file's own (it is read on every call): shown at once, not retried.
  queryOptions({ queryKey: providerConfigKey(providerId), queryFn: () => loadProviderConfig(providerId), staleTime: 300_000, retry: false });

export function useProviderConfig(providerId: string) {
  return useQuery(providerConfigQuery(providerId));
}
