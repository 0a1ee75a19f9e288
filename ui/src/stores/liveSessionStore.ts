import { useEffect, useMemo, useReducer, useRef } from 'react';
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

type EndTime = string | number | Date | null | undefined;

/**
 * Until when (ms) a session is live: `timeout` after its last activity or
 * its end time, whichever is later; null when it is not live at `now`. An
 * end time still to come is no sign of life.
 */
export function liveUntil(lastActivity: number | undefined, endTime: EndTime, timeout: number, now: number): number | null {
  let until = lastActivity !== undefined && now - lastActivity < timeout ? lastActivity + timeout : null;
  if (endTime !== undefined && endTime !== null) {
    const end = new Date(endTime).getTime();
    if (Number.isFinite(end) && end <= now && now - end < timeout) until = Math.max(until ?? 0, end + timeout);
  }
  return until;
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
  isSessionActive: (sessionId, endTime) =>
    liveUntil(get().activeSessions[sessionId]?.lastActivityTime, endTime, get().config.activeSessionTimeout, Date.now()) !== null,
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
 * The live rule for a view that shows sessions, called while it draws: is
 * this one live now. The view draws again the moment the first of those it
 * asked about stops being live, so LIVE ends 120 s after the last write and
 * not at the next sweep of the store.
 */
export function useLiveRule(): (sessionId: string, endTime?: EndTime) => boolean {
  const active = useLiveSessionStore((s) => s.activeSessions);
  const timeout = useLiveSessionStore((s) => s.config.activeSessionTimeout);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  // The soonest end of life among the answers of this drawing.
  const soonest = useRef(Infinity);
  soonest.current = Infinity;
  useEffect(() => {
    if (soonest.current === Infinity) return;
    const t = setTimeout(redraw, Math.max(0, soonest.current - Date.now()));
    return () => clearTimeout(t);
  });
  return (sessionId, endTime) => {
    const until = liveUntil(active[sessionId]?.lastActivityTime, endTime, timeout, Date.now());
    if (until === null) return false;
    soonest.current = Math.min(soonest.current, until);
    return true;
  };
}

/**
 * Sent by the native side only when a watcher sees a session file being
 * written; "session-updated" also follows imports, ratings and every other
 * write of the row, none of which makes a session live.
 */
export const SESSION_ACTIVITY_EVENT = 'session-activity';

/**
 * While the view is shown: marks sessions live on their activity, and drops
 * expired entries every 30 s to bound the store (the views' own timers take
 * LIVE off on time; this sweep used to, up to 30 s late).
 */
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
