import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import { useOnboardingStore } from '../../../stores/onboardingStore';
import { placePopover, type Placed } from '../model/placement';
import { TOUR_STEPS } from '../model/steps';
import { NAVIGATION_DELAY_MS, restoreScrolling, stepMove } from '../model/transitions';
import { TourTooltip } from './TourTooltip';

const PADDING = 4;
// A screen may still be loading its target; look for it this long.
const TARGET_WAIT_MS = 600;

interface Box {
  top: number;
  left: number;
  width: number;
  height: number;
}

function findTarget(target: string | null): HTMLElement | null {
  if (target === null) return document.body;
  return document.querySelector<HTMLElement>(`[data-tour="${target}"]`);
}

export function OnboardingTour() {
  const { isTourRunning, currentStepIndex, completeTour, stopTour, setStepIndex } = useOnboardingStore();
  const navigate = useNavigate();
  const [box, setBox] = useState<Box | null>(null);
  const [found, setFound] = useState(false);
  const popover = useRef<HTMLDivElement>(null);
  const [placed, setPlaced] = useState<Placed | null>(null);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  const later = (fn: () => void, ms: number) => timers.current.push(setTimeout(fn, ms));
  useEffect(() => () => timers.current.forEach(clearTimeout), []);

  const step = TOUR_STEPS[currentStepIndex];

  // Restoring scrolling after the tour stops, and once at start while it is not running.
  useEffect(() => {
    if (isTourRunning) return;
    const t = setTimeout(restoreScrolling, 100);
    return () => clearTimeout(t);
  }, [isTourRunning]);

  // Locate the step's target, scroll it into view and follow its box.
  useLayoutEffect(() => {
    setFound(false);
    setBox(null);
    if (!isTourRunning || !step) return;
    let cancelled = false;
    const started = Date.now();
    let el: HTMLElement | null = null;
    const measure = () => {
      if (!el || step.target === null) return setBox(null);
      const r = el.getBoundingClientRect();
      setBox({ top: r.top - PADDING, left: r.left - PADDING, width: r.width + 2 * PADDING, height: r.height + 2 * PADDING });
    };
    const look = () => {
      if (cancelled) return;
      el = findTarget(step.target);
      if (!el) {
        if (Date.now() - started < TARGET_WAIT_MS) return void requestAnimationFrame(look);
        console.warn('Tour target not found, advancing step');
        if (currentStepIndex + 1 < TOUR_STEPS.length) setStepIndex(currentStepIndex + 1);
        else completeTour();
        return;
      }
      if (step.target !== null) {
        const scroller = el.closest('main') ?? document.scrollingElement;
        const top = el.getBoundingClientRect().top;
        if (scroller && (top < 100 || top > window.innerHeight - 100))
          scroller.scrollBy({ top: top - 100 - (scroller === document.scrollingElement ? 0 : scroller.getBoundingClientRect().top) });
      }
      measure();
      setFound(true);
    };
    look();
    window.addEventListener('resize', measure);
    const main = document.querySelector('main');
    main?.addEventListener('scroll', measure);
    return () => {
      cancelled = true;
      window.removeEventListener('resize', measure);
      main?.removeEventListener('scroll', measure);
    };
  }, [isTourRunning, currentStepIndex, step, setStepIndex, completeTour]);

  // The popover goes where all of it is in the window; it is measured first, unseen.
  useLayoutEffect(() => {
    if (!found || !popover.current) return setPlaced(null);
    const place = () => {
      const el = popover.current;
      if (!el) return;
      const size = { width: el.offsetWidth, height: el.offsetHeight };
      setPlaced(placePopover(box, size, { width: window.innerWidth, height: window.innerHeight }, step?.placement ?? 'center'));
    };
    place();
    const watch = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(place);
    watch?.observe(popover.current);
    window.addEventListener('resize', place);
    return () => {
      watch?.disconnect();
      window.removeEventListener('resize', place);
    };
  }, [found, box, step]);

  const close = useCallback(() => {
    stopTour();
    later(restoreScrolling, 50);
  }, [stopTour]);

  useEffect(() => {
    if (!isTourRunning) return;
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && close();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [isTourRunning, close]);

  if (!isTourRunning || !step || !found) return null;

  const finish = () => {
    completeTour();
    later(restoreScrolling, 50);
  };
  const move = (button: 'next' | 'back') => {
    const m = stepMove(currentStepIndex, button);
    if (m.navigate) {
      navigate(m.navigate);
      later(() => setStepIndex(m.index), NAVIGATION_DELAY_MS);
    } else setStepIndex(m.index);
  };

  return (
    <div className="fixed inset-0" style={{ zIndex: 10000 }} data-testid="tour">
      <div className="absolute inset-0" onClick={close} style={box ? undefined : { background: 'rgba(0, 0, 0, 0.5)' }} />
      {box && (
        <div
          className="pointer-events-none absolute"
          style={{
            top: box.top,
            left: box.left,
            width: box.width,
            height: box.height,
            borderRadius: '0.5rem',
            boxShadow: '0 0 0 9999px rgba(0, 0, 0, 0.5)',
          }}
        />
      )}
      <div
        ref={popover}
        className="absolute"
        style={placed ? { top: placed.top, left: placed.left } : { top: 0, left: 0, visibility: 'hidden' }}
      >
        <TourTooltip
          index={currentStepIndex}
          total={TOUR_STEPS.length}
          placement={placed?.placement ?? 'center'}
          arrowOffset={placed?.arrowOffset ?? 0}
          onSkip={finish}
          onBack={() => move('back')}
          onPrimary={() => (currentStepIndex === TOUR_STEPS.length - 1 ? finish() : move('next'))}
        >
          {step.content}
        </TourTooltip>
      </div>
    </div>
  );
}
