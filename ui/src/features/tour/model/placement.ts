import type { Placement } from './steps';

export interface Rect {
  top: number;
  left: number;
  width: number;
  height: number;
}
export interface Size {
  width: number;
  height: number;
}
export interface Placed {
  top: number;
  left: number;
  /** The side of the target the popover ended up on. */
  placement: Placement;
  /** Where along the popover's edge its arrow points at the target's middle. */
  arrowOffset: number;
}

/** Room kept between the popover and the window's edges. */
export const EDGE = 8;
const GAP = 14;
const ARROW_MARGIN = 16;

const OPPOSITE: Record<Exclude<Placement, 'center'>, Exclude<Placement, 'center'>> = {
  top: 'bottom',
  bottom: 'top',
  left: 'right',
  right: 'left',
};

const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(v, Math.max(lo, hi)));

// Space beside the target on one side, for a popover of this size.
function room(side: Exclude<Placement, 'center'>, t: Rect, view: Size): number {
  switch (side) {
    case 'top':
      return t.top - GAP - EDGE;
    case 'bottom':
      return view.height - (t.top + t.height) - GAP - EDGE;
    case 'left':
      return t.left - GAP - EDGE;
    case 'right':
      return view.width - (t.left + t.width) - GAP - EDGE;
  }
}

const need = (side: Exclude<Placement, 'center'>, s: Size) => (side === 'top' || side === 'bottom' ? s.height : s.width);

/**
 * Where a popover of `size` goes beside `target` so that all of it stays in
 * the window: the preferred side when it has room, else its opposite, else
 * another side with room, else the centre of the window; always clamped
 * inside the edges.
 */
export function placePopover(target: Rect | null, size: Size, view: Size, preferred: Placement): Placed {
  const centre = (): Placed => ({
    top: clamp((view.height - size.height) / 2, EDGE, view.height - EDGE - size.height),
    left: clamp((view.width - size.width) / 2, EDGE, view.width - EDGE - size.width),
    placement: 'center',
    arrowOffset: 0,
  });
  if (!target || preferred === 'center') return centre();
  const order: Exclude<Placement, 'center'>[] = [preferred, OPPOSITE[preferred]];
  for (const s of ['bottom', 'top', 'right', 'left'] as const) if (!order.includes(s)) order.push(s);
  const side = order.find((s) => room(s, target, view) >= need(s, size));
  if (!side) return centre();
  const midX = target.left + target.width / 2;
  const midY = target.top + target.height / 2;
  let top: number;
  let left: number;
  if (side === 'top' || side === 'bottom') {
    top = side === 'top' ? target.top - GAP - size.height : target.top + target.height + GAP;
    left = midX - size.width / 2;
  } else {
    left = side === 'left' ? target.left - GAP - size.width : target.left + target.width + GAP;
    top = midY - size.height / 2;
  }
  // A target partly out of the window: the popover still stays in it.
  top = clamp(top, EDGE, view.height - EDGE - size.height);
  left = clamp(left, EDGE, view.width - EDGE - size.width);
  const along = side === 'top' || side === 'bottom' ? midX - left : midY - top;
  const length = side === 'top' || side === 'bottom' ? size.width : size.height;
  return { top, left, placement: side, arrowOffset: clamp(along, ARROW_MARGIN, length - ARROW_MARGIN) };
}
