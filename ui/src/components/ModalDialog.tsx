import { useEffect, useId, useRef, type ReactNode, type RefObject } from 'react';
import { createFocusTrap } from 'focus-trap';

/** Where the focus goes back to: the opener while it can take it, else the content area. */
export function returnTarget(opener: Element | null): HTMLElement | false {
  if (opener instanceof HTMLElement && opener !== document.body && opener.isConnected && !(opener as HTMLButtonElement).disabled)
    return opener;
  return document.querySelector<HTMLElement>('main') ?? false;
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
// that opened it (or the content area when that control is gone).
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
    const trap = createFocusTrap(root, {
      initialFocus: () => first.current?.current ?? root,
      fallbackFocus: root,
      // At once: a key pressed right after the opening Enter lands in the dialog.
      delayInitialFocus: false,
      // Escape is the window's listener below: the trap only holds the focus.
      escapeDeactivates: false,
      allowOutsideClick: false,
      setReturnFocus: returnTarget,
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
