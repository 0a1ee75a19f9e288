import { queryOptions, useQuery } from '@tanstack/react-query';
import { invokeCommand } from '../../../lib/commands';

export const directoryExistsKey = (path: string | null | undefined) => ['directory-exists', path] as const;
export const checkDirectoryExists = (path: string) => invokeCommand('check_directory_exists', { path });
// A folder not there yet is asked for again every 2 s: the tool may be
// installed any time, and what says it is not goes once it is.
export const directoryExistsQuery = (path: string | null | undefined, enabled = true) =>
  queryOptions({
    queryKey: directoryExistsKey(path),
    queryFn: () => checkDirectoryExists(path!),
    enabled: enabled && !!path,
    staleTime: 30_000,
    refetchInterval: (query) => (query.state.data === false ? 2000 : false),
  });

export function useDirectoryExists(path: string | null | undefined, enabled = true) {
  return useQuery(directoryExistsQuery(path, enabled));
}
