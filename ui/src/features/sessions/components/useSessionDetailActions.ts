import { useQueryClient } from '@tanstack/react-query';
import { useState } from 'react';
import { useNavigate } from '../../../lib/router';
import { useConfigStore } from '../../../stores/configStore';
import { NO_KEY_NOTICE, SETTINGS_LINK, useToast } from '../../../stores/toastStore';
import { hasApiKey, type ProcessingProgress } from '../../ai';
import { useAuth } from '../../settings';
import { failureText } from '../../../lib/errors';
import { processOneSession, queueSessionUpload, useRateSession } from '../api/sessionActions';
import { refreshProcessedSession, sessionMetadataKey } from '../api/sessionDetail';
import type { RatingValue } from '../model/phases';
import type { SessionDetailRecord } from '../model/sessionDetail';

/** The detail page's three moves, processing, rating and re-queueing the upload, each ending in a toast. */
export function useSessionDetailActions(sessionId: string, session: SessionDetailRecord | undefined, transcriptRead: boolean) {
  const client = useQueryClient();
  const navigate = useNavigate();
  const toast = useToast();
  const { user } = useAuth();
  const withKey = hasApiKey(useConfigStore((s) => s.aiApiKeys));
  const [processing, setProcessing] = useState(false);
  const [step, setStep] = useState<ProcessingProgress | null>(null);
  const rate = useRateSession();

  const process = async () => {
    if (!session || !transcriptRead || processing) return;
    setProcessing(true);
    setStep(null);
    try {
      await processOneSession({
        sessionId,
        provider: session.provider,
        filePath: session.filePath,
        mode: 'full',
        withKey,
        user,
        onProgress: setStep,
      });
      await refreshProcessedSession(client, sessionId);
      if (withKey) toast.success('Processing complete! Metrics calculated and AI summary generated.');
      else toast.info(NO_KEY_NOTICE, undefined, SETTINGS_LINK);
    } catch (e) {
      console.error('Failed to process:', e);
      toast.error(`Failed to process: ${failureText(e)}`);
    } finally {
      setProcessing(false);
      setStep(null);
    }
  };

  const onRate = (v: RatingValue) =>
    rate.mutateAsync({ sessionId, rating: v }).then(
      async () => {
        await client.invalidateQueries({ queryKey: sessionMetadataKey(sessionId) });
        toast.success('Rating saved!');
      },
      (e) => {
        console.error('Failed to rate session:', e);
        toast.error(`Failed to save rating: ${failureText(e)}`);
      },
    );

  const queue = async () => {
    try {
      const r = await queueSessionUpload(sessionId, !!user);
      if (r.kind === 'signed-out') navigate('/');
      else if (r.kind === 'not-found') toast.error('Session not found');
      else if (r.kind === 'sync-off') toast.warning('Uploading is off for this provider (sync mode "Nothing"): this session is not uploaded.');
      else {
        toast.success('Session queued for upload. Check the Upload Queue page for status.');
        if (!r.ended) toast.warning('This session has no end time yet: it is uploaded once it has ended.');
        await client.invalidateQueries({ queryKey: sessionMetadataKey(sessionId) });
      }
    } catch (e) {
      console.error('Failed to queue session for upload:', e);
      toast.error(`Failed to queue session: ${failureText(e)}`);
    }
  };

  return {
    processing,
    step,
    process: () => void process(),
    rate: (v: RatingValue) => void onRate(v),
    queue: () => void queue(),
    showFailure: (reason: string | null) => toast.error(reason || 'Unknown error', 10_000),
  };
}

export type SessionDetailActions = ReturnType<typeof useSessionDetailActions>;
