import { useCallback, useEffect, useRef, useState, type MouseEvent } from 'react';
import { isRating, RATINGS, ratingLabel, type RatingValue } from '../model/phases';
import { SIcon, type SessionIconName } from './icons';

const PICTURE: Record<RatingValue, SessionIconName> = { thumbs_up: 'thumbs-up', meh: 'minus-circle', thumbs_down: 'thumbs-down' };
const ROLE_TEXT = { success: 'text-success', warning: 'text-warning', error: 'text-error' } as const;
const ROLE_BADGE = { success: 'badge-success', warning: 'badge-warning', error: 'badge-error' } as const;
const ROLE_BG = { success: 'bg-success/20', warning: 'bg-warning/20', error: 'bg-error/20' } as const;
const ROLE_HOVER = { success: 'hover:text-success', warning: 'hover:text-warning', error: 'hover:text-error' } as const;
const SIZE = { sm: '0.75rem', md: '1rem', lg: '1.25rem' } as const;

export interface RatingControlProps {
  rating?: string | null;
  onRate?: (value: RatingValue) => void;
  disabled?: boolean;
  size?: 'sm' | 'md' | 'lg';
  compact?: boolean;
}

const ORDER: RatingValue[] = ['thumbs_down', 'meh', 'thumbs_up'];

// The three ratings as one group of choices: the arrow keys move between
// them (the focus on the one given, else the first), Enter or Space picks.
function RatingPicker({
  current,
  onClose,
  onDone,
  onChoose,
  anchor,
}: {
  current: RatingValue | null;
  onClose: () => void;
  onDone: () => void;
  onChoose: (v: RatingValue) => void;
  anchor: React.RefObject<HTMLElement | null>;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [at, setAt] = useState(Math.max(0, current ? ORDER.indexOf(current) : 0));
  const choices = useRef<(HTMLButtonElement | null)[]>([]);
  const move = (e: React.KeyboardEvent) => {
    const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[e.key];
    const to = e.key === 'Home' ? 0 : e.key === 'End' ? ORDER.length - 1 : step === undefined ? null : (at + step + ORDER.length) % ORDER.length;
    if (to === null) return;
    e.preventDefault();
    setAt(to);
    choices.current[to]?.focus();
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onDone();
    const onDown = (e: globalThis.MouseEvent) => {
      const t = e.target as Node;
      if (!box.current?.contains(t) && !anchor.current?.contains(t)) onClose();
    };
    window.addEventListener('keydown', onKey);
    // The opening click must not close it again.
    const timer = setTimeout(() => document.addEventListener('mousedown', onDown), 100);
    return () => {
      window.removeEventListener('keydown', onKey);
      clearTimeout(timer);
      document.removeEventListener('mousedown', onDown);
    };
  }, [onClose, onDone, anchor]);
  return (
    <div
      ref={box}
      role="radiogroup"
      aria-label="Rating"
      data-testid="rating-picker"
      onKeyDown={move}
      className="absolute bottom-full left-1/2 z-30 mb-2 flex -translate-x-1/2 gap-1 rounded-box border border-base-300 bg-base-100 p-1 shadow-lg"
      onClick={(e) => e.stopPropagation()}
    >
      {ORDER.map((v, i) => (
        <button
          key={v}
          ref={(el) => {
            choices.current[i] = el;
          }}
          type="button"
          role="radio"
          aria-checked={v === current}
          tabIndex={i === at ? 0 : -1}
          title={RATINGS[v].label}
          aria-label={RATINGS[v].label}
          className={`btn btn-square btn-ghost btn-xs hover:bg-base-200 ${ROLE_HOVER[RATINGS[v].role]}`}
          onClick={(e) => {
            e.stopPropagation();
            onChoose(v);
            onDone();
          }}
        >
          <SIcon name={PICTURE[v]} />
        </button>
      ))}
      <span className="absolute left-1/2 top-full h-0 w-0 -translate-x-1/2 border-x-4 border-t-4 border-x-transparent border-t-base-300" />
    </div>
  );
}

export function RatingControl({ rating, onRate, disabled = false, size = 'md', compact = false }: RatingControlProps) {
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLDivElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  // A rating picked (or Escape): the picker's button goes away, the focus back to the control.
  const done = useCallback(() => {
    setOpen(false);
    trigger.current?.focus();
  }, []);
  const rateable = !!onRate && !disabled;
  const known = isRating(rating) ? rating : null;
  const label = ratingLabel(rating);
  // Named for the state it shows, and for what a press does.
  const tip = rateable ? (known ? `Rated ${label}: change the rating` : 'Not rated: rate this session') : label === 'Rate' ? 'Not Rated' : label;
  const px = SIZE[size];
  const picture = known ? (
    <SIcon name={PICTURE[known]} style={{ width: px, height: px }} />
  ) : (
    <SIcon name="thumbs-up" className={rating === null || rating === undefined ? 'opacity-30' : 'opacity-40'} style={{ width: px, height: px }} />
  );
  const click = (e: MouseEvent) => {
    if (!rateable) return;
    e.preventDefault();
    e.stopPropagation();
    setOpen((o) => !o);
  };
  const dis = disabled ? 'cursor-not-allowed opacity-50' : rateable ? 'cursor-pointer' : '';
  const role = known ? RATINGS[known].role : null;
  return (
    <div ref={anchor} className="relative inline-flex" data-testid="rating-control" onClick={(e) => e.stopPropagation()}>
      {compact ? (
        <button
          ref={trigger}
          type="button"
          title={tip}
          aria-label={tip}
          className={`flex h-8 w-8 items-center justify-center rounded-md ${role ? `${ROLE_BG[role]} ${ROLE_TEXT[role]}` : 'bg-base-200'} ${rateable ? 'transition-transform hover:scale-110' : ''} ${dis}`}
          onClick={click}
        >
          {picture}
        </button>
      ) : (
        <button
          ref={trigger}
          type="button"
          title={tip}
          aria-label={tip}
          className={`badge gap-1 ${size === 'sm' ? 'badge-sm' : size === 'lg' ? 'badge-lg' : ''} ${
            rating === null || rating === undefined ? 'badge-ghost text-base-content/80' : role ? ROLE_BADGE[role] : 'badge-neutral'
          } ${dis}`}
          onClick={click}
        >
          {picture}
          {size !== 'sm' && <span>{label}</span>}
        </button>
      )}
      {open && rateable && <RatingPicker current={known} anchor={anchor} onClose={() => setOpen(false)} onDone={done} onChoose={(v) => onRate!(v)} />}
    </div>
  );
}
