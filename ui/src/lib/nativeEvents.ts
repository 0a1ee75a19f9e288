import { useEffect, useRef } from 'react';
import { useQueryClient, type QueryKey } from '@tanstack/react-query';
import { listen } from './bridge';

/**
 * Listens for a native event while the calling view is shown. A failed
 * registration is written to the console as `failureText` and the error.
 */
export function useNativeEvent<T>(event: string, handler: (payload: T) => void, failureText?: string): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    listen<T>(event, (e) => latest.current(e.payload))
      .then((fn) => {
        if (gone) fn();
        else unlisten = fn;
      })
      .catch((e) => console.error(failureText ?? `Failed to listen for ${event}:`, e));
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [event, failureText]);
}

// Which cached keys each native event makes stale, in one place. Views opt
// in with useEventInvalidation while they are shown.
export const EVENT_INVALIDATIONS = {
  'config-changed': { keys: [['auth', 'config']], failure: 'Failed to set up config change listener:' },
  'session-updated': { keys: [['local-sessions']], failure: undefined },
  'session-synced': { keys: [['local-sessions']], failure: undefined },
  'session-sync-failed': { keys: [['local-sessions']], failure: undefined },
} as const satisfies Record<string, { keys: readonly QueryKey[]; failure: string | undefined }>;

export type InvalidatingEvent = keyof typeof EVENT_INVALIDATIONS;

export function useEventInvalidation(event: InvalidatingEvent): void {
  const client = useQueryClient();
  const { keys, failure } = EVENT_INVALIDATIONS[event];
  useNativeEvent(
    event,
    () => {
      for (const queryKey of keys) void client.invalidateQueries({ queryKey });
    },
    failure,
  );
}
