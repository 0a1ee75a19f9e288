import { Link } from '../lib/router';
import { Icon, type IconName } from './Icon';
import { useToastStore } from '../stores/toastStore';

const LOOK: Record<string, { cls: string; icon: IconName }> = {
  success: { cls: 'alert-success', icon: 'checkCircle' },
  error: { cls: 'alert-error', icon: 'xCircle' },
  warning: { cls: 'alert-warning', icon: 'warning' },
  info: { cls: 'alert-info', icon: 'info' },
};

export function ToastContainer() {
  const toasts = useToastStore((s) => s.toasts);
  const remove = useToastStore((s) => s.removeToast);
  const hold = useToastStore((s) => s.holdToast);
  const release = useToastStore((s) => s.releaseToast);
  if (toasts.length === 0) return null;
  return (
    <div className="fixed inset-x-0 flex flex-col" style={{ bottom: -5, zIndex: 50 }} aria-live="polite">
      {toasts.map((t) => {
        const look = LOOK[t.type];
        return (
          <div
            key={t.id}
            role="alert"
            className={`alert rounded-none shadow-lg ${look?.cls ?? ''}`}
            onMouseEnter={() => hold(t.id)}
            onMouseLeave={() => release(t.id)}
            onFocus={() => hold(t.id)}
            onBlur={(e) => {
              if (!e.currentTarget.contains(e.relatedTarget as Node | null)) release(t.id);
            }}
          >
            {look && <Icon name={look.icon} className="h-6 w-6 shrink-0" />}
            <span className="flex-1 whitespace-pre-line break-words">{t.message}</span>
            {t.link && (
              <Link className="btn btn-sm" to={t.link.to} onClick={() => remove(t.id)}>
                {t.link.label}
              </Link>
            )}
            <button className="btn btn-circle btn-ghost btn-sm" title="Close" aria-label="Close" onClick={() => remove(t.id)}>
              ✕
            </button>
          </div>
        );
      })}
    </div>
  );
}
