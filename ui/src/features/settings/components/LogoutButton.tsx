import { lazy, Suspense, useState, type ReactNode } from 'react';
import { useAuth } from '../api/auth';

// The dialog and its focus trap are fetched when the button is pointed at or
// focused, before it is pressed: the header holds this button on every page,
// and they made every page load parse them.
const loadDialog = () => import('../../../components/ConfirmDialog').then((m) => ({ default: m.ConfirmDialog }));
const ConfirmDialog = lazy(loadDialog);

/** Logout, after a confirmation that says what stops and what stays. */
export function LogoutButton({ className, label, tip, children }: { className: string; label?: string; tip?: string; children: ReactNode }) {
  const { logout, isLoggingOut } = useAuth();
  const [asking, setAsking] = useState(false);
  return (
    <>
      <button
        className={className}
        data-tip={tip}
        aria-label={label}
        disabled={isLoggingOut}
        onPointerEnter={() => void loadDialog()}
        onFocus={() => void loadDialog()}
        onClick={() => setAsking(true)}
      >
        {children}
      </button>
      {asking && (
        <Suspense fallback={null}>
          <ConfirmDialog
            isOpen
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
        </Suspense>
      )}
    </>
  );
}
