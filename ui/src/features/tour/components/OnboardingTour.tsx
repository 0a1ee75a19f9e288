import { createFocusTrap } from 'focus-trap';
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useNavigate } from '../../../lib/router';
import { useOnboardingStore } from '../../../stores/onboardingStore';
import { placePopover, type Placed } from '../model/placement';
import { TOUR_STEPS } from '../model/steps';
import { NAVIGATION_DELAY_MS, restoreScrolling, stepMove } from '../model/transitions';
import { TourTooltip } from './TourTooltip';

const PADDING = 4;
// A target is brought this far below the top of its scrolling area.
const SCROLL_OFFSET = 100;
// A screen may still be loading its target; look for it this long (a busy
// machine may take most of a second to draw the screen a step moved to).
const TARGET_WAIT_MS = 1500;

interface Box {
  top: number;
  left: number;
  width: number;
  height: number;
}

const sameBox = (a: Box, b: Box) =>
  Math.abs(a.top - b.top) < 0.5 && Math.abs(a.left - b.left) < 0.5 && Math.abs(a.width - b.width) < 0.5 && Math.abs(a.height - b.height) < 0.5;

function findTarget(target: string | null): HTMLElement | null {
  if (target === null) return document.body;
  return document.querySelector<HTMLElement>(`[data-tour="${target}"]`);
}

export function OnboardingTour() {
  const { isTourRunning, currentStepIndex, completeTour, stopTour, setStepIndex } = useOnboardingStore();
  const navigate = useNavigate();
  const [box, setBox] = useState<Box | null>(null);
  const [found, setFound] = useState(false);
  const layer = useRef<HTMLDivElement>(null);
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

  // Locate the step's target, scroll it into view and follow it: the page
  // may still be filling in above it (a panel arriving late pushes it down).
  useLayoutEffect(() => {
    setFound(false);
    setBox(null);
    if (!isTourRunning || !step) return;
    let cancelled = false;
    let frame = 0;
    const started = Date.now();
    let el: HTMLElement | null = null;
    let scrolledFor: number | null = null;
    const measure = () => {
      if (!el || step.target === null) return setBox(null);
      const r = el.getBoundingClientRect();
      const next = { top: r.top - PADDING, left: r.left - PADDING, width: r.width + 2 * PADDING, height: r.height + 2 * PADDING };
      setBox((prev) => (prev && sameBox(prev, next) ? prev : next));
    };
    // Scrolls again only when the target has moved in its page since the
    // last scroll, so a target that cannot come further is left alone.
    const bringIntoView = () => {
      if (!el || step.target === null) return;
      const scroller = el.closest('main') ?? document.scrollingElement;
      if (!scroller) return;
      const view = scroller === document.scrollingElement ? { top: 0, bottom: window.innerHeight } : scroller.getBoundingClientRect();
      const r = el.getBoundingClientRect();
      const inPage = Math.round(r.top - view.top + scroller.scrollTop);
      if (inPage === scrolledFor) return;
      if (r.top < SCROLL_OFFSET || r.top > window.innerHeight - SCROLL_OFFSET || r.bottom > view.bottom)
        scroller.scrollTop += r.top - view.top - SCROLL_OFFSET;
      scrolledFor = inPage;
    };
    const follow = () => {
      if (cancelled) return;
      // A screen drawn again may replace the element.
      if (el && !el.isConnected) el = findTarget(step.target) ?? el;
      bringIntoView();
      measure();
      frame = requestAnimationFrame(follow);
    };
    const look = () => {
      if (cancelled) return;
      el = findTarget(step.target);
      if (!el) {
        if (Date.now() - started < TARGET_WAIT_MS) return void (frame = requestAnimationFrame(look));
        console.warn('Tour target not found, advancing step');
        if (currentStepIndex + 1 < TOUR_STEPS.length) setStepIndex(currentStepIndex + 1);
        else completeTour();
        return;
      }
      bringIntoView();
      measure();
      setFound(true);
      frame = requestAnimationFrame(follow);
    };
    look();
    return () => {
      cancelled = true;
      cancelAnimationFrame(frame);
    };
  }, [isTourRunning, currentStepIndex, step, setStepIndex, completeTour]);

  const close = useCallback(() => {
    stopTour();
    later(restoreScrolling, 50);
  }, [stopTour]);
  const closeNow = useRef(close);
  closeNow.current = close;

  // While the tour runs the page behind it is out of reach, for the keyboard
  // and for screen readers: focus stays in the tour's layer (Tab goes round
  // the popover's buttons), Escape ends the tour at any step, and focus goes
  // back to what had it (or the content area) when the tour ends.
  const running = isTourRunning && !!step;
  useEffect(() => {
    const root = layer.current;
    if (!running || !root) return;
    const trap = createFocusTrap(root, {
      // The step may have focused its primary button already; else the layer holds it until it does.
      initialFocus: () => (document.activeElement instanceof HTMLElement && root.contains(document.activeElement) ? document.activeElement : root),
      fallbackFocus: root,
      escapeDeactivates: () => {
        closeNow.current();
        return false;
      },
      allowOutsideClick: true,
      setReturnFocus: (before) =>
        before instanceof HTMLElement && before !== document.body && before.isConnected
          ? before
          : (document.querySelector<HTMLElement>('main') ?? false),
      // Its own check reads layout, which a hidden (unplaced) popover has none of; visibility is still checked.
      tabbableOptions: { displayCheck: 'none' },
    });
    // Activated first: it notes what has the focus before the page goes inert and drops it.
    trap.activate();
    const page = document.getElementById('app-root');
    page?.setAttribute('inert', '');
    return () => {
      page?.removeAttribute('inert');
      trap.deactivate();
    };
  }, [running]);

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

  if (!isTourRunning || !step) return null;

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

  // The layer holds the focus while a step's target is still looked for.
  return (
    <div ref={layer} tabIndex={-1} className="fixed inset-0 outline-none" style={{ zIndex: 10000 }} data-testid="tour" data-target={step.target ?? undefined}>
      {found && (
        <>
          <div className="absolute inset-0" onClick={close} style={box ? undefined : { background: 'rgba(0, 0, 0, 0.5)' }} />
          {box && (
            <div
              className="pointer-events-none absolute"
              data-testid="tour-spotlight"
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
              shown={placed !== null}
              placement={placed?.placement ?? 'center'}
              arrowOffset={placed?.arrowOffset ?? 0}
              onSkip={finish}
              onBack={() => move('back')}
              onPrimary={() => (currentStepIndex === TOUR_STEPS.length - 1 ? finish() : move('next'))}
            >
              {step.content}
            </TourTooltip>
          </div>
        </>
      )}
    </div>
  );
}
