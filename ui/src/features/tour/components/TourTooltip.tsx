import { useEffect, useRef, type ReactNode } from 'react';
import type { Placement } from '../model/steps';

// The arrow points from the tooltip towards its target; `at` is its place along the edge.
function arrowStyle(placement: Exclude<Placement, 'center'>, at: number): React.CSSProperties {
  switch (placement) {
    case 'bottom':
      return { top: -8, left: at, transform: 'translateX(-50%)', borderWidth: '0 6px 8px 6px', borderColor: 'transparent transparent var(--tour-arrow) transparent' };
    case 'top':
      return { bottom: -8, left: at, transform: 'translateX(-50%)', borderWidth: '8px 6px 0 6px', borderColor: 'var(--tour-arrow) transparent transparent transparent' };
    case 'left':
      return { right: -8, top: at, transform: 'translateY(-50%)', borderWidth: '6px 0 6px 8px', borderColor: 'transparent transparent transparent var(--tour-arrow)' };
    case 'right':
      return { left: -8, top: at, transform: 'translateY(-50%)', borderWidth: '6px 8px 6px 0', borderColor: 'transparent var(--tour-arrow) transparent transparent' };
  }
}

export function TourTooltip({
  index,
  total,
  shown,
  placement,
  arrowOffset,
  children,
  onSkip,
  onBack,
  onPrimary,
}: {
  index: number;
  total: number;
  /** Placed and visible: only then can it take focus. */
  shown: boolean;
  placement: Placement;
  arrowOffset: number;
  children: ReactNode;
  onSkip: () => void;
  onBack: () => void;
  onPrimary: () => void;
}) {
  const primary = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (shown) primary.current?.focus();
  }, [index, shown]);
  const last = index === total - 1;
  return (
    <div
      role="dialog"
      aria-modal="true"
      aria-label="Guided tour"
      className="tour-tooltip relative flex max-h-[calc(100vh-1rem)] w-[28rem] max-w-[calc(100vw-1rem)] flex-col rounded-box border-2 border-base-300 bg-base-100 p-5 text-base-content shadow-2xl"
      style={{ filter: 'drop-shadow(0 4px 6px rgba(0, 0, 0, 0.1))' }}
    >
      {placement !== 'center' && <span className="absolute h-0 w-0 border-solid" style={arrowStyle(placement, arrowOffset)} />}
      <div className="min-h-0 overflow-y-auto">{children}</div>
      <div className="mt-5 flex shrink-0 items-center gap-2">
        <button className="btn btn-ghost btn-sm" onClick={onSkip}>
          Skip Tour
        </button>
        <div className="flex-1" />
        {index >= 1 && (
          <button className="btn btn-sm" onClick={onBack}>
            Back
          </button>
        )}
        <button ref={primary} className="btn btn-primary btn-sm" onClick={onPrimary}>
          {last ? 'Finish' : `Next (Step ${index + 1} of ${total})`}
        </button>
      </div>
    </div>
  );
}
