// A control that is pressed and then taken away (a button swapped for
// others, a form that closes) or disabled while it runs takes the focus
// with it: the browser leaves it on the body and the keyboard starts again
// at the top of the window. The nearest control still there takes it. A
// whole page that changed is the navigation's to handle (its heading).
import { useEffect } from 'react';
import { focusIsLost } from './focusOnNavigation';

const FOCUSABLE =
  'button:not([disabled]), a[href], input:not([disabled]):not([type=hidden]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

const unusable = (e: Element) => !e.isConnected || (e as HTMLButtonElement).disabled === true || e.closest('[inert]') !== null;

/**
 * Where a focus lost with `lost` goes: the first control inside the nearest
 * region of `chain` (the ancestors `lost` had, nearest first) that is still
 * shown; null when only the content area or the window is left.
 */
export function replacementFor(lost: Element, chain: readonly Element[], doc: Document = document): HTMLElement | null {
  for (const region of chain) {
    if (region === doc.body || region === doc.documentElement || region.id === 'app-root' || region.tagName === 'MAIN') return null;
    if (!region.isConnected || region.closest('[inert]')) continue;
    const next = [...region.querySelectorAll<HTMLElement>(FOCUSABLE)].find((c) => c !== lost && !c.closest('[inert]'));
    if (next) return next;
  }
  return null;
}

/** Hands a focus lost with a removed or disabled control to the nearest control left. */
export function installFocusKeeper(doc: Document = document): () => void {
  let held: Element | null = null;
  let chain: Element[] = [];
  let frame = 0;
  const check = () => {
    frame = 0;
    // Some engines leave the focus on a control just disabled, where no key reaches.
    if (!held || !unusable(held) || !(focusIsLost(doc) || doc.activeElement === held)) return;
    const to = replacementFor(held, chain, doc);
    held = null;
    to?.focus({ preventScroll: true });
  };
  // After the change that took it away is drawn, and after a dialog hands its focus back.
  const later = () => {
    if (held && !frame && unusable(held)) frame = requestAnimationFrame(check);
  };
  const onFocusIn = (e: FocusEvent) => {
    if (!(e.target instanceof Element)) return;
    held = e.target;
    chain = [];
    for (let p = held.parentElement; p; p = p.parentElement) chain.push(p);
  };
  // A removed or disabled control does not always say it lost the focus.
  const watch = new MutationObserver(later);
  watch.observe(doc.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['disabled'] });
  doc.addEventListener('focusin', onFocusIn, true);
  doc.addEventListener('focusout', later, true);
  return () => {
    watch.disconnect();
    if (frame) cancelAnimationFrame(frame);
    doc.removeEventListener('focusin', onFocusIn, true);
    doc.removeEventListener('focusout', later, true);
  };
}

export function useFocusKeeper(): void {
  useEffect(() => installFocusKeeper(), []);
}
