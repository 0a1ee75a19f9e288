import { useEffect } from 'react';
import { useMutation, useQuery, useQueryClient, type QueryClient } from '@tanstack/react-query';
import { listen } from '../lib/bridge';
import { invokeCommand } from '../lib/commands';
import type { KorvelConfig } from '../lib/types';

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

async function refreshAuth(client: QueryClient): Promise<void> {
  await client.invalidateQueries({ queryKey: ['auth'] });
  await client.refetchQueries({ queryKey: AUTH_CONFIG_KEY });
}

export function useAuth() {
  const client = useQueryClient();
  const query = useQuery({
    queryKey: AUTH_CONFIG_KEY,
    queryFn: () => invokeCommand('load_config_command'),
  });

  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    listen('config-changed', () => {
      client.invalidateQueries({ queryKey: AUTH_CONFIG_KEY });
    })
      .then((fn) => {
        if (gone) fn();
        else unlisten = fn;
      })
      .catch((e) => console.error('Failed to set up config change listener:', e));
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [client]);

  const login = useMutation({
    mutationFn: (serverUrl: string) => invokeCommand('login_command', { serverUrl }),
    onSuccess: () => refreshAuth(client),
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
    logout: () => logout.mutateAsync(),
    isLoggingOut: logout.isPending,
  };
}
