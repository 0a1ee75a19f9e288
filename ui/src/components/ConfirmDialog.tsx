import { useRef } from 'react';
import { ModalDialog } from './ModalDialog';

export { returnTarget } from './ModalDialog';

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
  const confirmRef = useRef<HTMLButtonElement>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  if (!isOpen) return null;
  return (
    <ModalDialog title={title} onCancel={onCancel} initialFocus={irreversible ? cancelRef : confirmRef} testId="confirm-dialog">
      <p className="whitespace-pre-line py-4">{message}</p>
      <div className="modal-action">
        <button ref={confirmRef} className={`btn btn-sm ${CONFIRM_CLASS[variant]}`} onClick={onConfirm}>
          {confirmText}
        </button>
        <button ref={cancelRef} className="btn btn-sm" onClick={onCancel}>
          {cancelText}
        </button>
      </div>
    </ModalDialog>
  );
}
