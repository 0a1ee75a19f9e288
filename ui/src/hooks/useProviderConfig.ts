import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { invokeCommand } from '../lib/commands';
import type { ProviderConfig } from '../lib/types';

export function useProviderConfig(providerId: string) {
  return useQuery({
    queryKey: ['providerConfig', providerId],
    queryFn: () => invokeCommand('load_provider_config_command', { providerId }),
    staleTime: 300_000,
  });
}

export function useSaveProviderConfig() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: ({ providerId, config }: { providerId: string; config: ProviderConfig }) =>
      invokeCommand('save_provider_config_command', { providerId, config }),
    onSuccess: (_r, { providerId, config }) => {
      client.setQueryData(['providerConfig', providerId], config);
      return client.invalidateQueries({ queryKey: ['providerConfig', providerId] });
    },
  });
}

export function useDirectoryExists(path: string | null | undefined, enabled = true) {
  return useQuery({
    queryKey: ['directory-exists', path],
    queryFn: () => invokeCommand('check_directory_exists', { path: path! }),
    enabled: enabled && !!path,
    staleTime: 30_000,
  });
}

export function useProjects(providerId: string | null | undefined, directory: string | null | undefined) {
  return useQuery({
    queryKey: ['projects', providerId, directory],
    queryFn: () => invokeCommand('scan_projects_command', { providerId: providerId!, directory: directory! }),
    enabled: !!providerId && !!directory,
    staleTime: 120_000,
  });
}
