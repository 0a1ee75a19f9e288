import { useMutation, useQueryClient } from '@tanstack/react-query';
import { invokeCommand } from '../../../lib/commands';
import type { WatchedProviderId } from '../../../lib/providers';
import { watcherStatusKey } from './watcherStatus';

type ControlledId = WatchedProviderId;
type CommandName = Parameters<typeof invokeCommand>[0];

const START = {
  'claude-code': 'start_claude_watcher',
  codex: 'start_codex_watcher',
  'github-copilot': 'start_copilot_watcher',
  'gemini-code': 'start_gemini_watcher',
  opencode: 'start_opencode_watcher',
} as const satisfies Record<ControlledId, CommandName>;
const STOP = {
  'claude-code': 'stop_claude_watcher',
  codex: 'stop_codex_watcher',
  'github-copilot': 'stop_copilot_watcher',
  'gemini-code': 'stop_gemini_watcher',
  opencode: 'stop_opencode_watcher',
} as const satisfies Record<ControlledId, CommandName>;

export const startWatcher = (id: ControlledId, projects: readonly string[]) => invokeCommand(START[id], { projects });
export const stopWatcher = (id: ControlledId) => invokeCommand(STOP[id]);

export function useStartWatcher(id: ControlledId) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: (projects: readonly string[]) => startWatcher(id, projects),
    onSuccess: () => client.invalidateQueries({ queryKey: watcherStatusKey(id) }),
  });
}

export function useStopWatcher(id: ControlledId) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: () => stopWatcher(id),
    onSuccess: () => client.invalidateQueries({ queryKey: watcherStatusKey(id) }),
  });
}
