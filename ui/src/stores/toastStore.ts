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
  /** Pointed at or focused: the toast stays while it is read. */
  holdToast: (id: string) => void;
  /** Left again: its time starts over. */
  releaseToast: (id: string) => void;
}

export const DEFAULT_TOAST_MS = 5000;
/** A notice with a place to act goes too, given the time to read it and move there. */
export const LINKED_TOAST_MS = 20000;
/** Toasts shown at once; the oldest goes first. */
export const MAX_TOASTS = 5;

// An error stays until it is closed. Anything else goes by itself (a notice
// left open would cover the foot of every page for as long as the window
// runs), but not while it is pointed at or has the focus.
const staysOpen = (t: Omit<Toast, 'id'>) => !t.duration && t.type === 'error';
const lifetime = (t: Omit<Toast, 'id'>) => t.duration || (t.link ? LINKED_TOAST_MS : DEFAULT_TOAST_MS);
const timers = new Map<string, ReturnType<typeof setTimeout>>();

function newId(): string {
  return `toast-${Date.now()}-${Math.random().toString(36).slice(2, 11)}`;
}

export const useToastStore = create<ToastState>()((set, get) => ({
  toasts: [],
  addToast: (t) => {
    const id = newId();
    set({ toasts: [...get().toasts, { ...t, id }].slice(-MAX_TOASTS) });
    get().releaseToast(id);
    return id;
  },
  removeToast: (id) => {
    clearTimeout(timers.get(id));
    timers.delete(id);
    const { toasts } = get();
    if (toasts.some((t) => t.id === id)) set({ toasts: toasts.filter((t) => t.id !== id) });
  },
  holdToast: (id) => {
    clearTimeout(timers.get(id));
    timers.delete(id);
  },
  releaseToast: (id) => {
    const t = get().toasts.find((x) => x.id === id);
    clearTimeout(timers.get(id));
    timers.delete(id);
    if (!t || staysOpen(t)) return;
    timers.set(id, setTimeout(() => get().removeToast(id), lifetime(t)));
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
