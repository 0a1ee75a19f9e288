import { useMutation, useQueryClient } from '@tanstack/react-query';
import { invokeCommand } from '../../../lib/commands';
import type { ProviderConfig } from '../../../lib/types';
import { providerConfigKey } from './providerConfig';

export const saveProviderConfig = (providerId: string, config: ProviderConfig) =>
  invokeCommand('save_provider_config_command', { providerId, config });

/** Saves, shows the saved values at once, then reads them back from the native side. */
export function useSaveProviderConfig() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: ({ providerId, config }: { providerId: string; config: ProviderConfig }) =>
      saveProviderConfig(providerId, config),
    onSuccess: (_r, { providerId, config }) => {
      client.setQueryData(providerConfigKey(providerId), config);
      return client.invalidateQueries({ queryKey: providerConfigKey(providerId) });
    },
  });
}
