import { queryOptions, useQuery } from '@tanstack/react-query';
import { invokeCommand } from '../../../lib/commands';
import type { WatcherStatus } from '../../../lib/types';
import type { ProviderId } from '../model/catalogue';

const STATUS: Record<ProviderId, { key: string; command: Parameters<typeof invokeCommand>[0] }> = {
  'claude-code': { key: 'claude-watcher-status', command: 'get_claude_watcher_status' },
  codex: { key: 'codex-watcher-status', command: 'get_codex_watcher_status' },
  'github-copilot': { key: 'copilot-watcher-status', command: 'get_copilot_watcher_status' },
  opencode: { key: 'opencode-watcher-status', command: 'get_opencode_watcher_status' },
  'gemini-code': { key: 'gemini-watcher-status', command: 'get_gemini_watcher_status' },
};

export const watcherStatusKey = (id: ProviderId) => [STATUS[id].key] as const;
export const loadWatcherStatus = (id: ProviderId) =>
  invokeCommand(STATUS[id].command as 'get_claude_watcher_status') as Promise<WatcherStatus>;

// Polls every 2 s, only while a screen uses it.
export const watcherStatusQuery = (id: ProviderId) =>
  queryOptions({ queryKey: watcherStatusKey(id), queryFn: () => loadWatcherStatus(id), refetchInterval: 2000 });

export function useWatcherStatus(id: ProviderId, enabled = true) {
  return useQuery({ ...watcherStatusQuery(id), enabled });
}
