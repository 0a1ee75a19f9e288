import { useEffect, useRef } from 'react';
import { useOnboardingStore } from '../stores/onboardingStore';

// A tour that was never completed starts 1 s after the app is shown. Once it
// has been on screen, closing it (Escape, a click beside it) ends it for this
// run: it is not pushed on the user again until the next start.
export function useTourStarter(): void {
  const completed = useOnboardingStore((s) => s.hasCompletedTour);
  const running = useOnboardingStore((s) => s.isTourRunning);
  const startTour = useOnboardingStore((s) => s.startTour);
  const shown = useRef(false);
  if (running) shown.current = true;
  useEffect(() => {
    if (completed || running || shown.current) return;
    const t = setTimeout(startTour, 1000);
    return () => clearTimeout(t);
  }, [completed, running, startTour]);
}
