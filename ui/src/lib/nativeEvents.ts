import { useEffect, useMemo, useRef } from 'react';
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

/**
 * Calls `flush` once for the events that come in one go (the native side
 * hands a burst over in one script), with their payloads in order. After a
 * flush, the events of the next `ms` wait for one flush at its end: a steady
 * stream of bursts flushes at most once per `ms`, the first burst at once and
 * the last one never lost. `cancel` drops a waiting flush.
 */
export function throttled<T>(flush: (payloads: T[]) => void, ms: number): ((payload: T) => void) & { cancel(): void } {
  let pending: T[] | undefined;
  let last = -Infinity;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const run = () => {
    timer = undefined;
    const batch = pending ?? [];
    pending = undefined;
    last = performance.now();
    flush(batch);
  };
  const handler = (payload: T) => {
    if (pending) {
      pending.push(payload);
      return;
    }
    pending = [payload];
    // The monotonic clock: a wall clock set back would hold the flush for as long.
    const wait = last + ms - performance.now();
    if (wait > 0) timer = setTimeout(run, wait);
    else queueMicrotask(run);
  };
  handler.cancel = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    pending = undefined;
  };
  return handler;
}

/** One flush a burst, with no interval between bursts. */
export function coalesced<T>(flush: (payloads: T[]) => void): (payload: T) => void {
  return throttled(flush, 0);
}

// Live sessions change every second or so each: the list read again for every
// burst was several reads a second, the same rows each time, all day.
const INVALIDATION_INTERVAL_MS = 1000;

export function useEventInvalidation(event: InvalidatingEvent): void {
  const client = useQueryClient();
  const { keys, failure } = EVENT_INVALIDATIONS[event];
  // One invalidation for a burst, and at most one a second: each restarts the list's read.
  const handler = useMemo(
    () =>
      throttled<unknown>(() => {
        for (const queryKey of keys) void client.invalidateQueries({ queryKey });
      }, INVALIDATION_INTERVAL_MS),
    [client, keys],
  );
  useEffect(() => () => handler.cancel(), [handler]);
  useNativeEvent(event, handler, failure);
}
