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
}

const CONFIRM_CLASS = { info: 'btn-primary', warning: 'btn-warning', error: 'btn-error', success: 'btn-success' };

// A modal box: Tab stays inside, Escape cancels, a click on the backdrop does
// nothing, and the focus goes back to the control that opened it. It opens on
// Cancel: what a confirmation starts costs AI money, uploads or deletes, and a
// second Enter must not do it.
export function ConfirmDialog({
  isOpen,
  title,
  message,
  confirmText = 'Confirm',
  cancelText = 'Cancel',
  onConfirm,
  onCancel,
  variant = 'info',
}: ConfirmDialogProps) {
  const cancelRef = useRef<HTMLButtonElement>(null);
  if (!isOpen) return null;
  return (
    <ModalDialog title={title} onCancel={onCancel} initialFocus={cancelRef} testId="confirm-dialog">
      <p className="whitespace-pre-line py-4">{message}</p>
      <div className="modal-action">
        <button className={`btn btn-sm ${CONFIRM_CLASS[variant]}`} onClick={onConfirm}>
          {confirmText}
        </button>
        <button ref={cancelRef} className="btn btn-sm" onClick={onCancel}>
          {cancelText}
        </button>
      </div>
    </ModalDialog>
  );
}
