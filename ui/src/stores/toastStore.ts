import { create } from 'zustand';

export type ToastType = 'success' | 'error' | 'info' | 'warning';

export interface Toast {
  id: string;
  type: ToastType;
  message: string;
  duration?: number;
  /** A place in the app where the user can do what the message asks. */
  link?: { label: string; to: string };
}

interface ToastState {
  toasts: Toast[];
  addToast: (t: Omit<Toast, 'id'>) => string;
  removeToast: (id: string) => void;
}

export const DEFAULT_TOAST_MS = 5000;
/** Toasts shown at once; the oldest goes first. */
export const MAX_TOASTS = 5;

// An error, or a notice that says where to act, stays until it is closed:
// advice that vanishes before it is read leaves nothing on the page.
const staysOpen = (t: Omit<Toast, 'id'>) => !t.duration && (t.type === 'error' || !!t.link);

function newId(): string {
  return `toast-${Date.now()}-${Math.random().toString(36).slice(2, 11)}`;
}

export const useToastStore = create<ToastState>()((set, get) => ({
  toasts: [],
  addToast: (t) => {
    const id = newId();
    set({ toasts: [...get().toasts, { ...t, id }].slice(-MAX_TOASTS) });
    // Closing early does not cancel this; the late removal finds nothing.
    if (!staysOpen(t)) setTimeout(() => get().removeToast(id), t.duration || DEFAULT_TOAST_MS);
    return id;
  },
  removeToast: (id) => {
    const { toasts } = get();
    if (toasts.some((t) => t.id === id)) set({ toasts: toasts.filter((t) => t.id !== id) });
  },
}));

export function useToast() {
  const addToast = useToastStore((s) => s.addToast);
  const of = (type: ToastType) => (message: string, duration?: number, link?: Toast['link']) => addToast({ type, message, duration, link });
  return { success: of('success'), error: of('error'), info: of('info'), warning: of('warning') };
}

/** The notice after a run that calculated the metrics but had no AI key to go further. */
export const NO_KEY_NOTICE = 'Metrics calculated! AI processing skipped (no API key configured).';
export const SETTINGS_LINK = { label: 'Add a key in Settings', to: '/settings' } as const;
