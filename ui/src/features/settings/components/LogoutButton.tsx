import { useState, type ReactNode } from 'react';
import { ConfirmDialog } from '../../../components/ConfirmDialog';
import { useAuth } from '../api/auth';

/** Logout, after a confirmation that says what stops and what stays. */
export function LogoutButton({ className, label, tip, children }: { className: string; label?: string; tip?: string; children: ReactNode }) {
  const { logout, isLoggingOut } = useAuth();
  const [asking, setAsking] = useState(false);
  return (
    <>
      <button className={className} data-tip={tip} aria-label={label} disabled={isLoggingOut} onClick={() => setAsking(true)}>
        {children}
      </button>
      <ConfirmDialog
        isOpen={asking}
        variant="warning"
        title="Log out?"
        message="Uploads to the Korvel server stop until you sign in again. Your sessions, metrics and ratings stay on this computer."
        confirmText="Logout"
        onCancel={() => setAsking(false)}
        onConfirm={() => {
          setAsking(false);
          logout().catch(() => {});
        }}
      />
    </>
  );
}
