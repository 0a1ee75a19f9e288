import { useEffect, useRef } from 'react';
import { useQueryClient } from '@tanstack/react-query';
import { DelayedAiPass } from '../api/delayedPass';
import type { AiSettingsInput } from '../model/settings';
import type { AiUser } from '../model/types';

export interface DelayedAiPassProps {
  settings?: AiSettingsInput;
  user?: AiUser | null;
  /** ConfigStore's hasApiKey(); left out, the key file is read at arming. */
  hasApiKey?: boolean;
  /** Anything that changes when the stored keys change (the aiApiKeys object): arms again. */
  keysRevision?: unknown;
}

/** Keeps the delayed AI pass running for as long as the calling view is mounted. */
export function useDelayedAiPass({ settings, user, hasApiKey, keysRevision }: DelayedAiPassProps = {}): void {
  const queryClient = useQueryClient();
  const pass = useRef<DelayedAiPass | null>(null);
  if (!pass.current) pass.current = new DelayedAiPass();
  const latest = useRef({ settings, user });
  latest.current = { settings, user };

  const delay = settings?.aiProcessingDelayMinutes;
  useEffect(
    () =>
      pass.current!.arm(
        () => ({
          ...latest.current,
          onSessionDone: (id) => {
            void queryClient.invalidateQueries({ queryKey: ['local-sessions'] });
            void queryClient.invalidateQueries({ queryKey: ['session-metrics', id] });
            void queryClient.invalidateQueries({ queryKey: ['session-metadata', id] });
          },
        }),
        { hasApiKey },
      ),
    [queryClient, hasApiKey, keysRevision, user?.username, user?.name, user?.tenantId, delay],
  );
}

/** The same as a component, for the app frame. */
export function DelayedAiPassRunner(props: DelayedAiPassProps): null {
  useDelayedAiPass(props);
  return null;
}
