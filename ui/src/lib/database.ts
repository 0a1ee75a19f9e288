import { useEffect, useState } from 'react';
import { invokeService } from './commands';
import { storeOpenedSince, useStoreNoticeState } from './storeNotice';

export const DATABASE_URL = 'sqlite:korvel.db';

let handle: Promise<string> | null = null;
// Set once the load has answered, so a gate drawn after that passes at once.
let loaded = false;
// The attempt started before the first screen, taken by the first gate.
let early: Promise<string> | null = null;
// The last load's failure, so a gate drawn after it knows at once.
let failure: string | null = null;

/** Loads the database through the SQL service once per page; later calls share the handle. */
export function initializeDatabase(): Promise<string> {
  if (!handle) {
    const p = invokeService('plugin:sql|load', { db: DATABASE_URL }).then(
      (db) => {
        loaded = true;
        failure = null;
        return db;
      },
      (e) => {
        console.error('Failed to initialize database:', e);
        failure = e instanceof Error ? e.message : String(e);
        // A failed load may be tried again by a later call.
        if (handle === p) handle = null;
        throw e;
      },
    );
    handle = p;
  }
  return handle;
}

/** Starts loading the database while the page's code still arrives; the start-up gate takes this attempt. */
export function startDatabaseLoad(): Promise<unknown> {
  early = initializeDatabase();
  // The gate reports a failure.
  return early.catch(() => {});
}

// Tests start from a fresh page.
export function resetDatabaseHandle(): void {
  handle = null;
  loaded = false;
  early = null;
  failure = null;
}

// A failed load is tried again after these, doubling, and at once when the
// native side says the store opened.
export const RETRY_FIRST_MS = 1000;
export const RETRY_MAX_MS = 30_000;

/**
 * The page's database check. A failure does not hold the window: it is kept
 * as `error` (the pages say why from the store's notice) and the load, which
 * opens and migrates the file, is tried again until it works.
 */
export function useDatabase(): { isReady: boolean; error: string | null; answered: boolean } {
  const [state, setState] = useState<{ isReady: boolean; error: string | null }>(() => ({ isReady: loaded, error: failure }));
  useEffect(() => {
    let gone = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let delay = RETRY_FIRST_MS;
    let running = false;
    const run = (attempt: Promise<string>) => {
      running = true;
      attempt.then(
        () => {
          running = false;
          if (gone) return;
          // Unchanged when the gate drew after the load had answered.
          setState((cur) => (cur.isReady ? cur : { isReady: true, error: null }));
        },
        (e) => {
          running = false;
          if (gone) return;
          console.error('Failed to initialize database:', e);
          setState({ isReady: false, error: e instanceof Error ? e.message : String(e) });
          timer = setTimeout(() => run(initializeDatabase()), delay);
          delay = Math.min(delay * 2, RETRY_MAX_MS);
        },
      );
    };
    const attempt = early ?? initializeDatabase();
    early = null;
    run(attempt);
    const unsubscribe = useStoreNoticeState.subscribe((next, prev) => {
      if (gone || loaded || running || !storeOpenedSince(prev.notice, next.notice)) return;
      clearTimeout(timer);
      delay = RETRY_FIRST_MS;
      run(initializeDatabase());
    });
    return () => {
      gone = true;
      clearTimeout(timer);
      unsubscribe();
    };
  }, []);
  return { ...state, answered: state.isReady || state.error !== null };
}
