import { queryOptions, useQuery } from '@tanstack/react-query';
import { invokeCommand } from '../../../lib/commands';

export const projectsKey = (providerId: string | null | undefined, directory: string | null | undefined) =>
  ['projects', providerId, directory] as const;
export const scanProjects = (providerId: string, directory: string) =>
  invokeCommand('scan_projects_command', { providerId, directory });
export const projectsQuery = (providerId: string | null | undefined, directory: string | null | undefined) =>
  queryOptions({
    queryKey: projectsKey(providerId, directory),
    queryFn: () => scanProjects(providerId!, directory!),
    enabled: !!providerId && !!directory,
    staleTime: 120_000,
  });

export function useProjects(providerId: string | null | undefined, directory: string | null | undefined) {
  return useQuery(projectsQuery(providerId, directory));
}
