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
  useEffect(() => listenWhileShown(event, (payload: T) => latest.current(payload), failureText), [event, failureText]);
}

/** Listens for `event` until the returned function is called. */
function listenWhileShown<T>(event: string, handler: (payload: T) => void, failureText?: string): () => void {
  let unlisten: (() => void) | null = null;
  let gone = false;
  listen<T>(event, (e) => handler(e.payload))
    .then((fn) => {
      if (gone) fn();
      else unlisten = fn;
    })
    .catch((e) => console.error(failureText ?? `Failed to listen for ${event}:`, e));
  return () => {
    gone = true;
    unlisten?.();
  };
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

/**
 * Invalidates what `events` make stale while the calling view is shown. The
 * events given together share one throttle: a watcher's write and the upload
 * that follows it are one read of the list, not one for each event.
 */
export function useEventInvalidation(events: InvalidatingEvent | readonly InvalidatingEvent[]): void {
  const client = useQueryClient();
  const names = typeof events === 'string' ? events : events.join(' ');
  useEffect(() => {
    const list = names.split(' ') as InvalidatingEvent[];
    const keys = new Map<string, QueryKey>();
    for (const e of list) for (const k of EVENT_INVALIDATIONS[e].keys) keys.set(JSON.stringify(k), k);
    // One invalidation for a burst, and at most one a second: each restarts the list's read.
    const handler = throttled<unknown>(() => {
      for (const queryKey of keys.values()) void client.invalidateQueries({ queryKey });
    }, INVALIDATION_INTERVAL_MS);
    const stops = list.map((e) => listenWhileShown(e, handler, EVENT_INVALIDATIONS[e].failure));
    return () => {
      handler.cancel();
      for (const stop of stops) stop();
    };
  }, [client, names]);
}

/** What the session lists follow: a row written, uploaded or failed to upload. */
export const SESSION_ROW_EVENTS = ['session-updated', 'session-synced', 'session-sync-failed'] as const satisfies readonly InvalidatingEvent[];
