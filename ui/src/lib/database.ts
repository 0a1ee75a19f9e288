import { useEffect, useState } from 'react';
import { invokeService } from './commands';

export const DATABASE_URL = 'sqlite:korvel.db';

let handle: Promise<string> | null = null;

/** Loads the database through the SQL service once per page; later calls share the handle. */
export function initializeDatabase(): Promise<string> {
  if (!handle) {
    const p = invokeService('plugin:sql|load', { db: DATABASE_URL }).then(
      (db) => {
        console.log('✓ Local database initialized successfully');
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

// Tests start from a fresh page.
export function resetDatabaseHandle(): void {
  handle = null;
}

export function useDatabase(): { isReady: boolean; error: string | null } {
  const [state, setState] = useState<{ isReady: boolean; error: string | null }>({ isReady: false, error: null });
  useEffect(() => {
    let gone = false;
    initializeDatabase().then(
      () => {
        if (gone) return;
        console.log('✓ Database ready');
        setState({ isReady: true, error: null });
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
