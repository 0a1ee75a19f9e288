import { queryOptions, useMutation, useQuery, useQueryClient, type QueryClient } from '@tanstack/react-query';
import { useCallback, useState } from 'react';
import { invokeCommand } from '../../../lib/commands';
import { useEventInvalidation, useNativeEvent } from '../../../lib/nativeEvents';
import type { KorvelConfig } from '../../../lib/types';

export const AUTH_CONFIG_KEY = ['auth', 'config'] as const;
export const LOCAL_SERVER_FALLBACK = 'http://localhost:3000';

export interface AuthUser {
  username: string;
  serverUrl: string;
  tenantId: string | null;
  tenantName: string | null;
  name: string | null;
  avatarUrl: string | null;
}

/** The signed-in user, only when both the key and the username are set. */
export function userFromConfig(config: KorvelConfig | undefined | null): AuthUser | null {
  if (!config || !config.apiKey || !config.username) return null;
  return {
    username: config.username,
    serverUrl: config.serverUrl ? config.serverUrl : LOCAL_SERVER_FALLBACK,
    tenantId: config.tenantId ?? null,
    tenantName: config.tenantName ?? null,
    name: config.name ?? null,
    avatarUrl: config.avatarUrl ?? null,
  };
}

/** The name shown for a user, and the letter of their avatar. */
export function displayName(user: AuthUser): string {
  return user.name || user.username || 'User';
}
export function avatarLetter(user: AuthUser): string {
  return (user.name || user.username || 'U').charAt(0).toUpperCase();
}

export const loadConfig = () => invokeCommand('load_config_command');
/** Ends the native sign-ins in progress; each then fails with "Sign-in cancelled". */
export const cancelSignIn = () => invokeCommand('cancel_login_command');
export const authConfigQuery = () => queryOptions({ queryKey: AUTH_CONFIG_KEY, queryFn: loadConfig });

async function refreshAuth(client: QueryClient): Promise<void> {
  await client.invalidateQueries({ queryKey: ['auth'] });
  await client.refetchQueries({ queryKey: AUTH_CONFIG_KEY });
}

export function useAuth() {
  const client = useQueryClient();
  const query = useQuery(authConfigQuery());
  useEventInvalidation('config-changed');

  const login = useMutation({
    mutationFn: (serverUrl: string) => invokeCommand('login_command', { serverUrl }),
    onSuccess: () => refreshAuth(client),
  });
  // The sign-in then answers "Sign-in cancelled", which the form shows.
  const cancel = useMutation({ mutationFn: cancelSignIn });
  const logout = useMutation({
    mutationFn: () => invokeCommand('logout_command'),
    onSuccess: () => refreshAuth(client),
  });

  return {
    user: userFromConfig(query.data),
    config: query.data,
    isLoading: query.isLoading,
    login: (serverUrl: string) => login.mutateAsync(serverUrl),
    isLoggingIn: login.isPending,
    /** Calls off the sign-in: the native side stops waiting for the browser and stores nothing. */
    cancelLogin: () => cancel.mutate(),
    isCancelling: cancel.isPending,
    loginError: login.error,
    logout: () => logout.mutateAsync(),
    isLoggingOut: logout.isPending,
    logoutError: logout.error,
  };
}

/** Sent while a sign-in waits although its browser could not be opened. */
export const BROWSER_FAILED_EVENT = 'login-browser-failed';

export interface UnopenedBrowser {
  serverUrl: string;
  /** What the user reads: "Could not open a web browser. Open this address to sign in:". */
  error: string;
  /** The sign-in page, for the user to open by hand. */
  url: string;
}

/** The event's payload, when it is one; only a web address is offered as a link. */
export function unopenedBrowser(payload: unknown): UnopenedBrowser | null {
  if (!payload || typeof payload !== 'object') return null;
  const { serverUrl, error, url } = payload as Record<string, unknown>;
  if (typeof serverUrl !== 'string' || typeof error !== 'string' || typeof url !== 'string') return null;
  if (!/^https?:\/\//i.test(url)) return null;
  return { serverUrl, error, url };
}

/**
 * The browser failure of the sign-in to `serverUrl` now waiting, while
 * `waiting`; `clear` forgets it before the next sign-in starts.
 */
export function useUnopenedBrowser(serverUrl: string, waiting: boolean) {
  const [seen, setSeen] = useState<UnopenedBrowser | null>(null);
  const onEvent = useCallback(
    (payload: unknown) => {
      const u = unopenedBrowser(payload);
      if (u && u.serverUrl === serverUrl) setSeen(u);
    },
    [serverUrl],
  );
  useNativeEvent(BROWSER_FAILED_EVENT, onEvent);
  const clear = useCallback(() => setSeen(null), []);
  return { unopened: waiting ? seen : null, clear };
}
