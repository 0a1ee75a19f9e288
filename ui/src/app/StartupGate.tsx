import type { ReactNode } from 'react';
import { useAuth } from '../features/settings/api/auth';
import { useDatabase } from '../lib/database';
import { storedTheme } from '../lib/theme';

export function StartupGate({ children }: { children: ReactNode }) {
  const { isLoading } = useAuth();
  const { isReady, error } = useDatabase();
  // The header has not applied the theme yet, so the gate's screens do.
  const theme = storedTheme();

  if (error) {
    return (
      <div data-theme={theme} className="flex h-full items-center justify-center bg-base-100 p-8">
        <div role="alert" className="alert alert-error max-w-xl" data-testid="database-error">
          <div>
            <h3 className="font-bold">Database Error</h3>
            <div className="text-sm">{error}</div>
          </div>
        </div>
      </div>
    );
  }
  if (isLoading || !isReady) {
    return (
      <div data-theme={theme} className="flex h-full flex-col items-center justify-center gap-4 bg-base-100">
        <span className="loading loading-spinner loading-lg text-primary" />
        {!isReady && <p className="text-base-content/70">Initializing database...</p>}
      </div>
    );
  }
  return <>{children}</>;
}
