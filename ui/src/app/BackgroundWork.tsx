// The window's background work: core metrics of changed sessions and the
// delayed AI pass. Its own chunk, loaded after the first screen is drawn.
import type { AiUser } from '../features/ai/model/types';
import { CoreMetricsListener } from '../features/metrics/components/CoreMetricsListener';
import { useAppAiPass } from './useAppAiPass';

function DelayedAiPass({ user }: { user: AiUser | null | undefined }): null {
  useAppAiPass(user);
  return null;
}

export default function BackgroundWork({ quietSeconds, user }: { quietSeconds?: number | null; user: AiUser | null | undefined }) {
  return (
    <>
      <CoreMetricsListener quietSeconds={quietSeconds} />
      <DelayedAiPass user={user} />
    </>
  );
}
