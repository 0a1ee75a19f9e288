import { useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef } from 'react';
import { startCoreMetricsListener, type CoreMetricsListenerHandle } from './coreMetricsListener';

/**
 * Mount once for the life of the window. `quietSeconds` is the settings'
 * coreMetricsDebounceSeconds (0 or missing: 10 s); changing it re-arms the
 * sessions that are waiting instead of dropping them.
 */
export function useCoreMetricsListener(quietSeconds?: number | null): void {
  const queryClient = useQueryClient();
  const handle = useRef<CoreMetricsListenerHandle | null>(null);
  const initial = useRef(quietSeconds);
  useEffect(() => {
    const h = startCoreMetricsListener(initial.current, queryClient);
    handle.current = h;
    return () => {
      h.stop();
      if (handle.current === h) handle.current = null;
    };
  }, [queryClient]);
  useEffect(() => {
    handle.current?.scheduler.setQuietPeriod(quietSeconds);
  }, [quietSeconds]);
}
