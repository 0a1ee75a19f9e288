import { useEffect, useState } from 'react';
import { invokeService } from './commands';

export const DATABASE_URL = 'sqlite:korvel.db';

let handle: Promise<string> | null = null;
// Set once the load has answered, so a gate drawn after that passes at once.
let loaded = false;
// The attempt started before the first screen, taken by the first gate.
let early: Promise<string> | null = null;

/** Loads the database through the SQL service once per page; later calls share the handle. */
export function initializeDatabase(): Promise<string> {
  if (!handle) {
    const p = invokeService('plugin:sql|load', { db: DATABASE_URL }).then(
      (db) => {
        loaded = true;
        return db;
      },
      (e) => {
        console.error('Failed to initialize database:', e);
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
}

export function useDatabase(): { isReady: boolean; error: string | null } {
  const [state, setState] = useState<{ isReady: boolean; error: string | null }>(() => ({ isReady: loaded, error: null }));
  useEffect(() => {
    let gone = false;
    const attempt = early ?? initializeDatabase();
    early = null;
    attempt.then(
      () => {
        if (gone) return;
        // Unchanged when the gate drew after the load had answered.
        setState((cur) => (cur.isReady ? cur : { isReady: true, error: null }));
      },
      (e) => {
        if (gone) return;
        console.error('Failed to initialize database:', e);
        setState({ isReady: false, error: e instanceof Error ? e.message : String(e) });
      },
    );
    return () => {
      gone = true;
    };
  }, []);
  return state;
}
