// After a change of page the control that was pressed is gone, and the
// browser leaves the focus on the body: the keyboard would start again from
// the top of the window. The new page's heading takes it instead, once drawn.
import { useEffect, useRef, type RefObject } from 'react';

/** Whether nothing on the page holds the focus (the body, or an element taken away). */
export function focusIsLost(doc: Document = document): boolean {
  const now = doc.activeElement;
  return !now || now === doc.body || !now.isConnected;
}

/** Focuses the first heading in `root`, if the focus is lost; true once done or no longer needed. */
export function focusHeadingIfLost(root: HTMLElement | null): boolean {
  if (!root) return false;
  if (!focusIsLost(root.ownerDocument)) return true;
  const heading = root.querySelector<HTMLElement>('h1');
  if (!heading) return false;
  if (heading.tabIndex < 0 && !heading.hasAttribute('tabindex')) heading.tabIndex = -1;
  heading.focus({ preventScroll: true });
  return true;
}

// A page still loading draws its heading a little later; the wait is bounded.
const FRAMES = 120;

/** Hands a lost focus to the heading of each new page shown in `root`. */
export function useFocusHeadingOnNavigation(root: RefObject<HTMLElement | null>, page: string): void {
  const first = useRef(page);
  useEffect(() => {
    // The first page is the window's start: the focus is where the start put it.
    if (page === first.current) return;
    first.current = '';
    let frame = 0;
    let left = FRAMES;
    const look = () => {
      if (focusHeadingIfLost(root.current) || --left <= 0) return;
      frame = requestAnimationFrame(look);
    };
    frame = requestAnimationFrame(look);
    return () => cancelAnimationFrame(frame);
  }, [root, page]);
}
