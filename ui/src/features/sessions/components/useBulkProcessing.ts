import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useRef, useState } from 'react';
import { useConfigStore } from '../../../stores/configStore';
import { useLiveSessionStore } from '../../../stores/liveSessionStore';
import { NO_KEY_NOTICE, SETTINGS_LINK, useToast } from '../../../stores/toastStore';
import { hasApiKey } from '../../ai';
import { failureText } from '../../../lib/errors';
import { useAuth } from '../../settings';
import { LOCAL_SESSIONS_KEY, useBulkTargetsReader } from '../api/localSessions';
import { clearAllSessions, processOneSession, scanHistory } from '../api/sessionActions';
import { ALL_PROVIDERS, bulkSummary, CancelFlag, rescanSummary, takeForMode, type BulkTarget, type ProcessingMode } from '../model/bulk';
import type { DateFilter } from '../model/dateFilter';

export interface Progress {
  current: number;
  total: number;
}

// Lets the page paint and take clicks between sessions of a long run.
const yieldToPage = () => new Promise<void>((r) => setTimeout(r, 0));
const wait = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

/** Processing one session, bulk runs and rescans of the session list, with progress and cancel. */
export function useBulkProcessing(filters: { provider?: string; projectId?: string; dateFilter?: DateFilter }, onRunEnd: () => void) {
  const client = useQueryClient();
  const readBulkTargets = useBulkTargetsReader();
  const toast = useToast();
  const withKey = hasApiKey(useConfigStore((s) => s.aiApiKeys));
  const { user } = useAuth();
  const [processingId, setProcessingId] = useState<string | null>(null);
  const [bulk, setBulk] = useState<Progress | null>(null);
  const [rescan, setRescan] = useState<{ clear: boolean; phase: 'scan' | 'metrics'; progress: Progress } | null>(null);
  const cancelRef = useRef<CancelFlag | null>(null);
  const reload = useCallback(() => client.invalidateQueries({ queryKey: LOCAL_SESSIONS_KEY }), [client]);

  const processSingleSession = useCallback(
    async (t: Pick<BulkTarget, 'sessionId' | 'provider' | 'filePath'>, silent = false, mode: ProcessingMode = 'full') => {
      setProcessingId(t.sessionId);
      try {
        await processOneSession({ ...t, mode, withKey, user });
        await reload();
        if (!silent) {
          if (mode === 'core') toast.success('Core metrics calculated successfully!');
          else if (withKey) toast.success('Processing complete! Metrics calculated and AI summary generated.');
          else toast.info(NO_KEY_NOTICE, undefined, SETTINGS_LINK);
        }
      } catch (e) {
        console.error('Failed to process session:', e);
        if (silent) throw e;
        toast.error(`Failed to process session: ${failureText(e)}`);
      } finally {
        setProcessingId((id) => (id === t.sessionId ? null : id));
      }
    },
    [withKey, user, reload, toast],
  );

  const runBulk = useCallback(
    async (targets: BulkTarget[], mode: ProcessingMode) => {
      const flag = new CancelFlag();
      cancelRef.current = flag;
      let ok = 0;
      let failed = 0;
      setBulk({ current: 0, total: targets.length });
      for (let i = 0; i < targets.length && !flag.cancelled; i++) {
        setBulk({ current: i + 1, total: targets.length });
        try {
          await processSingleSession(targets[i], true, mode);
          ok++;
        } catch (e) {
          console.error(`Failed to process session ${targets[i].sessionId}:`, e);
          failed++;
        }
        if (mode === 'full' && withKey && i < targets.length - 1 && !flag.cancelled) await wait(2000);
        else await yieldToPage();
      }
      if (cancelRef.current === flag) {
        cancelRef.current = null;
        setBulk(null);
      }
      onRunEnd();
      await reload();
      const t = bulkSummary(mode, ok, failed, withKey);
      if (t.aiSkipped) toast[t.type](t.message, undefined, SETTINGS_LINK);
      else toast[t.type](t.message);
    },
    [processSingleSession, withKey, reload, toast, onRunEnd],
  );

  /** Stops a run: the session under way finishes, no further one starts. */
  const cancel = useCallback(() => {
    cancelRef.current?.cancel();
    cancelRef.current = null;
    setBulk(null);
    setProcessingId(null);
    void reload();
  }, [reload]);

  const runRescan = useCallback(
    async (clear: boolean) => {
      const live = useLiveSessionStore.getState();
      live.setTrackingEnabled(false);
      live.clearAllActiveSessions();
      const flag = new CancelFlag();
      cancelRef.current = flag;
      const providers = clear || !filters.provider ? [...ALL_PROVIDERS] : [filters.provider];
      setRescan({ clear, phase: 'scan', progress: { current: 0, total: providers.length } });
      try {
        let summary = '';
        if (clear) summary = await clearAllSessions();
        let found = 0;
        for (let i = 0; i < providers.length && !flag.cancelled; i++) {
          setRescan({ clear, phase: 'scan', progress: { current: i + 1, total: providers.length } });
          try {
            found += (await scanHistory(providers[i])).length;
          } catch (e) {
            console.error(`Error scanning ${providers[i]}:`, e);
          }
        }
        await reload();
        const foundText = `Found ${found} sessions. Calculating core metrics...`;
        if (clear) toast.info(`${summary}\n\n${foundText}`, 5000);
        else toast.info(foundText);
        const targets = flag.cancelled ? [] : await readBulkTargets(filters);
        let processed = 0;
        let errors = 0;
        for (let i = 0; i < targets.length && !flag.cancelled; i++) {
          setRescan({ clear, phase: 'metrics', progress: { current: i + 1, total: targets.length } });
          try {
            await processSingleSession(targets[i], true, 'core');
            processed++;
          } catch (e) {
            console.error(`Error processing session ${targets[i].sessionId}:`, e);
            errors++;
          }
          await yieldToPage();
        }
        await reload();
        setTimeout(() => useLiveSessionStore.getState().setTrackingEnabled(true), 10_000);
        const t = rescanSummary(clear, processed, errors);
        toast[t.type](t.message, clear ? 8000 : undefined);
      } catch (e) {
        console.error(clear ? 'Error during clear and rescan:' : 'Error during rescan:', e);
        toast.error(`${clear ? 'Failed to clear and rescan' : 'Failed to rescan'}: ${failureText(e)}`);
        useLiveSessionStore.getState().setTrackingEnabled(true);
      } finally {
        if (cancelRef.current === flag) cancelRef.current = null;
        setRescan(null);
      }
    },
    [filters, reload, toast, processSingleSession, readBulkTargets],
  );

  const cancelRescan = useCallback(() => {
    cancelRef.current?.cancel();
  }, []);

  return { withKey, processingId, processSingleSession, bulk, runBulk, cancel, rescan, runRescan, cancelRescan, takeForMode };
}
