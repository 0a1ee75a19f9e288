import { queryOptions, useMutation, useQuery, useQueryClient, type QueryClient } from '@tanstack/react-query';
import { invokeCommand } from '../../../lib/commands';
import { useEventInvalidation } from '../../../lib/nativeEvents';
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
  const cancel = useMutation({
    mutationFn: cancelSignIn,
    // The sign-in's own answer (cancelled) is no longer waited for.
    onMutate: () => login.reset(),
  });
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
    loginError: login.error,
    logout: () => logout.mutateAsync(),
    isLoggingOut: logout.isPending,
    logoutError: logout.error,
  };
}
