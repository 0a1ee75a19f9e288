import { useEffect, useRef } from 'react';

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

// A modal box; Escape cancels, a click on the backdrop does nothing.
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
  const confirmRef = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!isOpen) return;
    confirmRef.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        onCancel();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [isOpen, onCancel]);
  if (!isOpen) return null;
  return (
    <div className="modal modal-open" role="dialog" aria-modal="true" aria-labelledby="confirm-title">
      <div className="modal-box">
        <h3 id="confirm-title" className="text-lg font-bold">
          {title}
        </h3>
        <p className="whitespace-pre-line py-4">{message}</p>
        <div className="modal-action">
          <button ref={confirmRef} className={`btn btn-sm ${CONFIRM_CLASS[variant]}`} onClick={onConfirm}>
            {confirmText}
          </button>
          <button className="btn btn-sm" onClick={onCancel}>
            {cancelText}
          </button>
        </div>
      </div>
      <div className="modal-backdrop" />
    </div>
  );
}
