import { describe, expect, it } from 'vitest';
import { EDGE, placePopover, type Rect, type Size } from './placement';

const view: Size = { width: 1024, height: 768 };
const popover: Size = { width: 448, height: 220 };
const inside = (p: { top: number; left: number }, s: Size, v: Size) =>
  p.left >= EDGE && p.top >= EDGE && p.left + s.width <= v.width - EDGE && p.top + s.height <= v.height - EDGE;

describe('tour popover placement', () => {
  // The targets that ran off a 1024x768 window: wide cards near the right edge, a card low on the page.
  const cases: [string, Rect, 'top' | 'bottom' | 'left' | 'right', string][] = [
    ['preferred side with room', { top: 100, left: 300, width: 200, height: 40 }, 'bottom', 'bottom'],
    ['right of a target near the right edge', { top: 300, left: 700, width: 300, height: 60 }, 'right', 'left'],
    ['below a target near the bottom', { top: 600, left: 300, width: 400, height: 120 }, 'bottom', 'top'],
    ['above a target at the top', { top: 20, left: 300, width: 200, height: 40 }, 'top', 'bottom'],
    ['a wide card reaching the right edge', { top: 80, left: 280, width: 740, height: 200 }, 'bottom', 'bottom'],
  ];
  it.each(cases)('%s', (_, target, preferred, expected) => {
    const p = placePopover(target, popover, view, preferred);
    expect(p.placement).toBe(expected);
    expect(inside(p, popover, view)).toBe(true);
  });

  it('a target filling the window leaves the popover centred, inside the window', () => {
    const p = placePopover({ top: 0, left: 0, width: 1024, height: 768 }, popover, view, 'top');
    expect(p.placement).toBe('center');
    expect(inside(p, popover, view)).toBe(true);
  });

  it('never leaves the window whatever the target, and the arrow stays on the popover', () => {
    for (let x = -100; x <= 1100; x += 75)
      for (let y = -100; y <= 850; y += 75)
        for (const preferred of ['top', 'bottom', 'left', 'right'] as const) {
          const p = placePopover({ top: y, left: x, width: 180, height: 48 }, popover, view, preferred);
          expect(inside(p, popover, view), `${x},${y} ${preferred}`).toBe(true);
          const length = p.placement === 'left' || p.placement === 'right' ? popover.height : popover.width;
          if (p.placement !== 'center') expect(p.arrowOffset).toBeGreaterThan(0), expect(p.arrowOffset).toBeLessThan(length);
        }
  });
});
