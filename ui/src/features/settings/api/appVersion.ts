import { queryOptions, useQuery } from '@tanstack/react-query';
import { invokeService } from '../../../lib/commands';

export const loadAppVersion = () => invokeService('plugin:app|version');
export const appVersionQuery = () =>
  queryOptions({ queryKey: ['app-version'], queryFn: loadAppVersion, staleTime: Infinity });
export const useAppVersion = () => useQuery(appVersionQuery());
