const TABBABLE = 'button, a[href], input, select, textarea, [tabindex]';

/** What Tab stops at inside `root`, in document order. */
export function tabbables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(TABBABLE)].filter(
    (e) => !(e as HTMLButtonElement).disabled && e.tabIndex >= 0 && !e.closest('[hidden], [inert]'),
  );
}

/**
 * Where Tab (or Shift+Tab) goes from `current` when focus may not leave
 * `root`: the next stop, round from the last to the first; from outside,
 * the first (or the last going back).
 */
export function cycleTarget(root: HTMLElement, current: Element | null, back: boolean): HTMLElement | null {
  const stops = tabbables(root);
  if (stops.length === 0) return null;
  const at = current instanceof HTMLElement ? stops.indexOf(current) : -1;
  if (at < 0) return back ? stops[stops.length - 1] : stops[0];
  return stops[(at + (back ? stops.length - 1 : 1)) % stops.length];
}
