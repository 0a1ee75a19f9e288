import { QueryClient } from '@tanstack/react-query';
import { isNotAvailable } from './errors';

export const QUERY_DEFAULTS = {
  staleTime: 300_000,
  gcTime: 600_000,
  // Two retries; a command the native side does not offer yet answers the same every time.
  retry: (failures: number, error: unknown) => failures < 2 && !isNotAvailable(error),
  refetchOnWindowFocus: false,
  refetchOnMount: true,
} as const;

export function createQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: { ...QUERY_DEFAULTS },
      mutations: { retry: false },
    },
  });
}
