import { useDelayedAiPass } from '../features/ai/components/useDelayedAiPass';
import type { AiUser } from '../features/ai/model/types';
import { useConfigStore } from '../stores/configStore';

/**
 * The window's delayed AI pass with the stored settings. The pass reads the
 * key file when it arms, so it arms again only once a key change has been
 * written: arming on the typed keys would read the file before the save.
 */
export function useAppAiPass(user: AiUser | null | undefined): void {
  const aiDelay = useConfigStore((s) => s.systemConfig.aiProcessingDelayMinutes);
  const aiServices = useConfigStore((s) => s.systemConfig.aiServices);
  const savedKeys = useConfigStore((s) => s.savedAiApiKeys);
  useDelayedAiPass({
    settings: { aiProcessingDelayMinutes: aiDelay, claude: aiServices.claude, gemini: aiServices.gemini },
    user,
    keysRevision: savedKeys,
  });
}
