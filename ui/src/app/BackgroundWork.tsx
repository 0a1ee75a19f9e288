// The window's background work: core metrics of changed sessions and the
// delayed AI pass. Its own chunk, loaded after the first screen is drawn.
import { DelayedAiPassRunner, type DelayedAiPassProps } from '../features/ai/components/useDelayedAiPass';
import { CoreMetricsListener } from '../features/metrics/components/CoreMetricsListener';

export default function BackgroundWork({ quietSeconds, ...pass }: DelayedAiPassProps & { quietSeconds?: number | null }) {
  return (
    <>
      <CoreMetricsListener quietSeconds={quietSeconds} />
      <DelayedAiPassRunner {...pass} />
    </>
  );
}
