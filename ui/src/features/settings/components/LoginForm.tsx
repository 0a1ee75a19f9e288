import { useEffect, useRef, useState, type FormEvent } from 'react';
import { Icon } from '../../../components/Icon';
import { Spinner } from '../../../components/Spinner';
import { errorText, isNotAvailable } from '../../../lib/errors';
import { useAuth, useUnopenedBrowser, type UnopenedBrowser } from '../api/auth';

export const DEFAULT_SERVER_URL = 'https://app.korvel.dev';
const EXAMPLE_SERVER_URL = 'https://korvel.example.com';

export function LoginForm() {
  const { login, isLoggingIn, loginError, cancelLogin, isCancelling } = useAuth();
  const [address, setAddress] = useState(DEFAULT_SERVER_URL);
  const [showAddress, setShowAddress] = useState(false);
  const { unopened, clear } = useUnopenedBrowser(address, isLoggingIn);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    clear();
    // The failure is the mutation's error, shown below.
    login(address).catch(() => {});
  };
  const failure = !isLoggingIn && loginError && !isNotAvailable(loginError) ? errorText(loginError) : null;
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
              {/* No browser opened: the address below is what it waits on. */}
              <Spinner size="xs" /> {unopened ? 'Waiting for the sign-in...' : 'Waiting for the browser...'}
            </>
          ) : (
            'Sign In'
          )}
        </button>
        {isLoggingIn ? (
          <div className="flex w-full items-center gap-2" role="status" data-testid="login-waiting">
            <p className="flex-1 text-xs text-base-content/70">
              {unopened
                ? 'Open the sign-in address below in a browser; this page waits for it.'
                : 'Finish signing in in the browser window that opened; this page waits for it.'}
            </p>
            <button type="button" className="btn btn-ghost btn-sm" disabled={isCancelling} onClick={cancelLogin}>
              Cancel
            </button>
          </div>
        ) : (
          <p className="text-xs text-base-content/70">This will open your browser to complete the OAuth flow</p>
        )}
        {unopened && <UnopenedBrowserLine unopened={unopened} />}
        {failure && <FailureLine text={failure} />}
        {isNotAvailable(loginError) && (
          <p role="alert" className="text-sm text-warning">
            Signing in is not available in this version yet.
          </p>
        )}
      </div>
    </form>
  );
}

// Called off by the user: said, not alarmed about.
const CANCELLED = 'Sign-in cancelled';

function FailureLine({ text }: { text: string }) {
  if (text === CANCELLED)
    return (
      <p role="status" className="text-sm text-base-content/70" data-testid="login-failure">
        {text}
      </p>
    );
  return (
    <div role="alert" className="alert alert-error alert-soft w-full text-sm" data-testid="login-failure">
      <Icon name="xCircle" /> <span className="break-words">{text}</span>
    </div>
  );
}

// The sign-in still waits: its page can be opened by hand, through the
// system's handler for links or pasted into a browser.
function UnopenedBrowserLine({ unopened }: { unopened: UnopenedBrowser }) {
  const [copied, setCopied] = useState<'yes' | 'failed' | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(unopened.url);
      setCopied('yes');
    } catch {
      setCopied('failed');
    }
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(null), 2000);
  };
  return (
    <div role="alert" className="alert alert-warning alert-soft w-full text-sm" data-testid="login-unopened">
      <Icon name="warning" />
      <div className="min-w-0 flex-1 space-y-1">
        <p className="break-words">{unopened.error}</p>
        <p className="flex items-start gap-2">
          <a className="link min-w-0 flex-1 break-all font-mono text-xs" href={unopened.url} target="_blank" rel="noopener noreferrer">
            {unopened.url}
          </a>
          <button type="button" className="btn btn-xs" onClick={() => void copy()}>
            {copied === 'yes' ? 'Copied' : copied === 'failed' ? 'Copy failed' : 'Copy address'}
          </button>
        </p>
      </div>
    </div>
  );
}
