import { useEffect, useMemo } from 'react';
import { create } from 'zustand';
import { coalesced, useNativeEvent } from '../lib/nativeEvents';

interface ActiveSession {
  sessionId: string;
  lastActivityTime: number;
}

interface LiveSessionState {
  activeSessions: Record<string, ActiveSession>;
  isTrackingEnabled: boolean;
  config: { activeSessionTimeout: number };
  markSessionActive: (sessionId: string) => void;
  markSessionsActive: (sessionIds: readonly string[]) => void;
  isSessionActive: (sessionId: string, endTime?: string | number | Date | null) => boolean;
  cleanupInactiveSessions: () => void;
  clearAllActiveSessions: () => void;
  setTrackingEnabled: (flag: boolean) => void;
}

export const useLiveSessionStore = create<LiveSessionState>()((set, get) => ({
  activeSessions: {},
  isTrackingEnabled: true,
  config: { activeSessionTimeout: 120_000 },
  markSessionActive: (sessionId) => get().markSessionsActive([sessionId]),
  // One copy and one notification for a burst of sessions.
  markSessionsActive: (sessionIds) => {
    if (!get().isTrackingEnabled || sessionIds.length === 0) return;
    const now = Date.now();
    const next = { ...get().activeSessions };
    for (const sessionId of sessionIds) next[sessionId] = { sessionId, lastActivityTime: now };
    set({ activeSessions: next });
  },
  isSessionActive: (sessionId, endTime) => {
    const now = Date.now();
    const timeout = get().config.activeSessionTimeout;
    const entry = get().activeSessions[sessionId];
    if (entry && now - entry.lastActivityTime < timeout) return true;
    if (endTime !== undefined && endTime !== null) {
      const end = new Date(endTime).getTime();
      if (Number.isFinite(end) && end <= now && now - end < timeout) return true;
    }
    return false;
  },
  cleanupInactiveSessions: () => {
    const now = Date.now();
    const timeout = get().config.activeSessionTimeout;
    const all = get().activeSessions;
    const kept = Object.fromEntries(Object.entries(all).filter(([, s]) => now - s.lastActivityTime < timeout));
    // Untouched when nothing expired, so views do not re-render.
    if (Object.keys(kept).length !== Object.keys(all).length) set({ activeSessions: kept });
  },
  clearAllActiveSessions: () => set({ activeSessions: {} }),
  setTrackingEnabled: (flag) => set({ isTrackingEnabled: flag }),
}));

/**
 * Sent by the native side only when a watcher sees a session file being
 * written; "session-updated" also follows imports, ratings and every other
 * write of the row, none of which makes a session live.
 */
export const SESSION_ACTIVITY_EVENT = 'session-activity';

/** While the view is shown: marks sessions live on their activity and expires them every 30 s. */
export function useSessionActivityTracking(): void {
  const mark = useLiveSessionStore((s) => s.markSessionsActive);
  const cleanup = useLiveSessionStore((s) => s.cleanupInactiveSessions);
  const onUpdated = useMemo(
    () => coalesced<unknown>((ids) => mark(ids.filter((id): id is string => typeof id === 'string' && id !== ''))),
    [mark],
  );
  useNativeEvent<unknown>(SESSION_ACTIVITY_EVENT, onUpdated);
  useEffect(() => {
    const t = setInterval(cleanup, 30_000);
    return () => clearInterval(t);
  }, [cleanup]);
}
