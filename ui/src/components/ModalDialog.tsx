import { useEffect, useId, useRef, type ReactNode, type RefObject } from 'react';
import { createFocusTrap } from 'focus-trap';
import { replacementFor } from '../lib/focusKeeper';

const content = () => document.querySelector<HTMLElement>('main');

/**
 * Hands the focus to `opener` once it is enabled again, unless the user has
 * put it somewhere else meanwhile: a confirmed action often disables its
 * opener while it runs.
 */
function focusWhenEnabled(opener: HTMLElement) {
  const stop = () => {
    watch.disconnect();
    document.removeEventListener('focusin', onMoved, true);
  };
  const onMoved = (e: FocusEvent) => {
    if (e.target !== content()) stop();
  };
  const watch = new MutationObserver(() => {
    if (!opener.isConnected || (opener as HTMLButtonElement).disabled) return;
    stop();
    const at = document.activeElement;
    if (!at || at === document.body || at === content()) opener.focus();
  });
  // Only the opener's own switch: one removed meanwhile is never enabled, and the watch goes with it.
  watch.observe(opener, { attributes: true, attributeFilter: ['disabled'] });
  document.addEventListener('focusin', onMoved, true);
}

/**
 * Where the focus goes back to: the opener while it can take it; an opener
 * the confirmed action disabled once it is enabled again (the content area
 * meanwhile); for an opener gone, the nearest control left where it was.
 */
export function returnTarget(opener: Element | null, chain: readonly Element[] = []): HTMLElement | false {
  if (opener instanceof HTMLElement && opener !== document.body && opener.isConnected) {
    if (!(opener as HTMLButtonElement).disabled) return opener;
    focusWhenEnabled(opener);
  } else if (opener) {
    const near = replacementFor(opener, chain);
    if (near) return near;
  }
  return content() ?? false;
}

export interface ModalDialogProps {
  title: ReactNode;
  /** Escape and every way out but the dialog's own buttons. */
  onCancel: () => void;
  /** The control that has the focus when the dialog opens; the box itself when absent. */
  initialFocus?: RefObject<HTMLElement | null>;
  children: ReactNode;
  boxClassName?: string;
  testId?: string;
}

// A modal box: named by its heading, Tab stays inside, Escape cancels, a
// click on the backdrop does nothing, and the focus goes back to the control
// that opened it (see returnTarget).
export function ModalDialog({ title, onCancel, initialFocus, children, boxClassName = '', testId }: ModalDialogProps) {
  const titleId = useId();
  const box = useRef<HTMLDivElement>(null);
  const cancelNow = useRef(onCancel);
  cancelNow.current = onCancel;
  const first = useRef(initialFocus);
  first.current = initialFocus;
  useEffect(() => {
    const root = box.current;
    if (!root) return;
    // Taken before the trap moves the focus: the way back, however the dialog closes.
    const opener = document.activeElement;
    const chain: Element[] = [];
    for (let p = opener?.parentElement; p; p = p.parentElement) chain.push(p);
    const trap = createFocusTrap(root, {
      initialFocus: () => first.current?.current ?? root,
      fallbackFocus: root,
      // At once: a key pressed right after the opening Enter lands in the dialog.
      delayInitialFocus: false,
      // Escape is the window's listener below: the trap only holds the focus.
      escapeDeactivates: false,
      allowOutsideClick: false,
      setReturnFocus: (previous) => returnTarget(opener && opener !== document.body ? opener : previous, chain),
      tabbableOptions: { displayCheck: 'none' },
    });
    trap.activate();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      cancelNow.current();
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      trap.deactivate();
    };
  }, []);
  return (
    <div className="modal modal-open" role="dialog" aria-modal="true" aria-labelledby={titleId} data-testid={testId}>
      <div ref={box} className={`modal-box ${boxClassName}`} tabIndex={-1}>
        <h3 id={titleId} className="text-lg font-bold">
          {title}
        </h3>
        {children}
      </div>
      <div className="modal-backdrop" />
    </div>
  );
}
