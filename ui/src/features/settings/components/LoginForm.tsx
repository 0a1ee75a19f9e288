import { useState, type FormEvent } from 'react';
import { Icon } from '../../../components/Icon';
import { Spinner } from '../../../components/Spinner';
import { isNotAvailable } from '../../../lib/errors';
import { useAuth } from '../api/auth';

export const DEFAULT_SERVER_URL = 'https://app.korvel.dev';
const EXAMPLE_SERVER_URL = 'https://korvel.example.com';

export function LoginForm() {
  const { login, isLoggingIn, loginError, cancelLogin } = useAuth();
  const [address, setAddress] = useState(DEFAULT_SERVER_URL);
  const [showAddress, setShowAddress] = useState(false);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    // A failed or timed-out sign-in leaves the form as it was.
    login(address).catch(() => {});
  };
  return (
    <form className="card relative mx-auto w-full max-w-md border border-base-300 bg-base-200/50" onSubmit={submit}>
      <div className="card-body items-center gap-3">
        <button
          type="button"
          className="btn btn-circle btn-ghost btn-sm absolute right-3 top-3 tooltip tooltip-left"
          data-tip="Settings"
          aria-label="Settings"
          disabled={isLoggingIn}
          onClick={() => setShowAddress(!showAddress)}
        >
          <Icon name="cog" className="h-4 w-4" />
        </button>
        <div className="flex items-center gap-2">
          <img src="/logo-32-optimized.png" alt="Korvel" className="h-8 w-8" />
          <span className="text-xl font-bold">Korvel</span>
        </div>
        <p className="text-sm text-base-content/70">Sign In to Continue</p>
        {showAddress && (
          <label className="w-full">
            <span className="label mb-1 text-sm">Server URL</span>
            <input
              type="url"
              className="input w-full"
              value={address}
              placeholder={EXAMPLE_SERVER_URL}
              disabled={isLoggingIn}
              required
              onChange={(e) => setAddress(e.target.value)}
            />
          </label>
        )}
        <button type="submit" className="btn btn-primary w-full" disabled={isLoggingIn || !address}>
          {isLoggingIn ? (
            <>
              <Spinner size="xs" /> Waiting for the browser...
            </>
          ) : (
            'Sign In'
          )}
        </button>
        {isLoggingIn ? (
          <div className="flex w-full items-center gap-2" role="status" data-testid="login-waiting">
            <p className="flex-1 text-xs text-base-content/70">Finish signing in in the browser window that opened; this page waits for it.</p>
            <button type="button" className="btn btn-ghost btn-sm" onClick={cancelLogin}>
              Cancel
            </button>
          </div>
        ) : (
          <p className="text-xs text-base-content/70">This will open your browser to complete the OAuth flow</p>
        )}
        {isNotAvailable(loginError) && (
          <p role="alert" className="text-sm text-warning">
            Signing in is not available in this version yet.
          </p>
        )}
      </div>
    </form>
  );
}
