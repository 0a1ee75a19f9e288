import { useEffect, useRef } from 'react';
import { createFocusTrap } from 'focus-trap';

export interface ConfirmDialogProps {
  isOpen: boolean;
  title: string;
  message: string;
  confirmText?: string;
  cancelText?: string;
  onConfirm: () => void;
  onCancel: () => void;
  variant?: 'info' | 'warning' | 'error' | 'success';
  /** An action that cannot be undone; an error's confirmation is one unless said otherwise. */
  irreversible?: boolean;
}

const CONFIRM_CLASS = { info: 'btn-primary', warning: 'btn-warning', error: 'btn-error', success: 'btn-success' };

/** Where the focus goes back to: the opener while it can take it, else the content area. */
export function returnTarget(opener: Element | null): HTMLElement | false {
  if (opener instanceof HTMLElement && opener !== document.body && opener.isConnected && !(opener as HTMLButtonElement).disabled)
    return opener;
  return document.querySelector<HTMLElement>('main') ?? false;
}

// A modal box: Tab stays inside, Escape cancels, a click on the backdrop does
// nothing, and the focus goes back to the control that opened it. One that
// cannot be undone opens on Cancel, so that a second Enter does not confirm it.
export function ConfirmDialog({
  isOpen,
  title,
  message,
  confirmText = 'Confirm',
  cancelText = 'Cancel',
  onConfirm,
  onCancel,
  variant = 'info',
  irreversible = variant === 'error',
}: ConfirmDialogProps) {
  const box = useRef<HTMLDivElement>(null);
  const confirmRef = useRef<HTMLButtonElement>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const cancelNow = useRef(onCancel);
  cancelNow.current = onCancel;
  const safeStart = useRef(irreversible);
  safeStart.current = irreversible;
  useEffect(() => {
    const root = box.current;
    if (!isOpen || !root) return;
    const trap = createFocusTrap(root, {
      initialFocus: () => (safeStart.current ? cancelRef.current : confirmRef.current) ?? root,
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
  }, [isOpen]);
  if (!isOpen) return null;
  return (
    <div className="modal modal-open" role="dialog" aria-modal="true" aria-labelledby="confirm-title" data-testid="confirm-dialog">
      <div ref={box} className="modal-box" tabIndex={-1}>
        <h3 id="confirm-title" className="text-lg font-bold">
          {title}
        </h3>
        <p className="whitespace-pre-line py-4">{message}</p>
        <div className="modal-action">
          <button ref={confirmRef} className={`btn btn-sm ${CONFIRM_CLASS[variant]}`} onClick={onConfirm}>
            {confirmText}
          </button>
          <button ref={cancelRef} className="btn btn-sm" onClick={onCancel}>
            {cancelText}
          </button>
        </div>
      </div>
      <div className="modal-backdrop" />
    </div>
  );
}
