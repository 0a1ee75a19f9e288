import { useEffect } from 'react';
import { useOnboardingStore } from '../stores/onboardingStore';

// A tour that was never completed starts 1 s after the app is shown, and
// again 1 s after each time it is closed.
export function useTourStarter(): void {
  const completed = useOnboardingStore((s) => s.hasCompletedTour);
  const running = useOnboardingStore((s) => s.isTourRunning);
  const startTour = useOnboardingStore((s) => s.startTour);
  useEffect(() => {
    if (completed || running) return;
    const t = setTimeout(startTour, 1000);
    return () => clearTimeout(t);
  }, [completed, running, startTour]);
}
