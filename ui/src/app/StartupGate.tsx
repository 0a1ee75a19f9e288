import { useEffect, type ReactNode } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { useAuth } from '../features/settings/api/auth';
import { useDatabase } from '../lib/database';
import { startStoreNoticeRead, storeOpenedSince, useStoreNoticeState } from '../lib/storeNotice';
import { storedTheme } from '../lib/theme';

/**
 * Waits for the sign-in state, the database check's first answer and the
 * store's notice, then shows the application in every state of the store: a
 * store that cannot be opened is the notice's to tell, and the pages say so
 * in place of what they cannot read.
 */
export function StartupGate({ children }: { children: ReactNode }) {
  const { isLoading } = useAuth();
  const { answered } = useDatabase();
  const noticeKnown = useStoreNoticeState((s) => s.known);
  const client = useQueryClient();
  useEffect(() => {
    void startStoreNoticeRead();
  }, []);
  // What was read while the store was closed is stale once it opens.
  useEffect(
    () =>
      useStoreNoticeState.subscribe((next, prev) => {
        if (storeOpenedSince(prev.notice, next.notice)) void client.invalidateQueries();
      }),
    [client],
  );
  // The header has not applied the theme yet, so the gate's screen does.
  const theme = storedTheme();

  if (isLoading || !answered || !noticeKnown) {
    return (
      <div data-theme={theme} className="flex h-full flex-col items-center justify-center gap-4 bg-base-100">
        <span className="loading loading-spinner loading-lg text-primary" />
        {!answered && <p className="text-base-content/70">Initializing database...</p>}
      </div>
    );
  }
  return <>{children}</>;
}
