import { queryOptions, useQuery } from '@tanstack/react-query';
import { invokeCommand } from '../../../lib/commands';

export const providerConfigKey = (providerId: string) => ['providerConfig', providerId] as const;
export const loadProviderConfig = (providerId: string) => invokeCommand('load_provider_config_command', { providerId });
export const providerConfigQuery = (providerId: string) =>
  queryOptions({ queryKey: providerConfigKey(providerId), queryFn: () => loadProviderConfig(providerId), staleTime: 300_000 });

export function useProviderConfig(providerId: string) {
  return useQuery(providerConfigQuery(providerId));
}
