import { queryOptions, useQuery } from '@tanstack/react-query';
import { invokeCommand } from '../../../lib/commands';

export const directoryExistsKey = (path: string | null | undefined) => ['directory-exists', path] as const;
export const checkDirectoryExists = (path: string) => invokeCommand('check_directory_exists', { path });
export const directoryExistsQuery = (path: string | null | undefined, enabled = true) =>
  queryOptions({
    queryKey: directoryExistsKey(path),
    queryFn: () => checkDirectoryExists(path!),
    enabled: enabled && !!path,
    staleTime: 30_000,
  });

export function useDirectoryExists(path: string | null | undefined, enabled = true) {
  return useQuery(directoryExistsQuery(path, enabled));
}
