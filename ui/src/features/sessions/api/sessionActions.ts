import { useMutation, useQueryClient } from '@tanstack/react-query';
import { executeSql, invokeCommand } from '../../../lib/commands';
import type { ProcessRequest } from './processRequest';

export function useRateSession() {
  const client = useQueryClient();
  return useMutation({
    mutationFn: async ({ sessionId, rating }: { sessionId: string; rating: string }) => {
      try {
        await invokeCommand('quick_rate_session', { sessionId, rating });
      } catch (e) {
        console.error('Error saving rating:', e);
        throw e;
      }
    },
    onError: (e) => console.error('Rating mutation error:', e),
    onSuccess: async () => {
      for (const k of ['sessions', 'session', 'local-sessions', 'session-metadata'])
        await client.invalidateQueries({ queryKey: [k] });
    },
  });
}

export type QueueOutcome =
  | { kind: 'signed-out' }
  | { kind: 'not-found' }
  | { kind: 'sync-off'; provider: string }
  | { kind: 'queued'; provider: string; ended: boolean };

/**
 * Sends a session to the upload poll again: its failure reason is cleared
 * and it is marked unsynced, so the poll takes it even after an earlier upload.
 */
export async function queueSessionUpload(sessionId: string, signedIn: boolean): Promise<QueueOutcome> {
  if (!signedIn) return { kind: 'signed-out' };
  const rows = await executeSql<{ provider: string; session_end_time: number | null }>(
    'SELECT provider, session_end_time FROM agent_sessions WHERE session_id = ?',
    [sessionId],
  );
  if (rows.length === 0) return { kind: 'not-found' };
  const provider = String(rows[0].provider);
  const config = await invokeCommand('load_provider_config_command', { providerId: provider });
  if (config.syncMode === 'Nothing') return { kind: 'sync-off', provider };
  await executeSql('UPDATE agent_sessions SET sync_failed_reason = NULL, synced_to_server = 0 WHERE session_id = ?', [sessionId]);
  return { kind: 'queued', provider, ended: typeof rows[0].session_end_time === 'number' && rows[0].session_end_time > 0 };
}

/**
 * Core metrics of one session and, in full mode with a key, its AI analysis.
 * The processors are fetched on first use: the list's first screen needs none.
 */
export async function processOneSession(r: ProcessRequest): Promise<void> {
  const { processOneSessionNow } = await import('./sessionProcessing');
  return processOneSessionNow(r);
}

export function scanHistory(providerId: string) {
  return invokeCommand('scan_historical_sessions', { providerId });
}

export function clearAllSessions() {
  return invokeCommand('clear_all_sessions', {});
}
