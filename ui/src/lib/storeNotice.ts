// What the native side found of the session database, shared by the frame's
// notice and the pages that must not claim to record while nothing is.
import { useEffect } from 'react';
import { create } from 'zustand';
import { invokeCommand } from './commands';
import { useNativeEvent } from './nativeEvents';
import type { StoreNotice } from './types';

export const STORE_NOTICE_EVENT = 'store-notice';

const KINDS = ['damaged', 'newer', 'unusable', 'unavailable', 'set-aside', 'replaced'] as const;

/** The notice the native side sent, or null for anything else. */
export function readStoreNotice(v: unknown): StoreNotice | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  if (!KINDS.includes(o.kind as StoreNotice['kind'])) return null;
  if (typeof o.message !== 'string' || typeof o.file !== 'string') return null;
  if (o.keptFile !== null && typeof o.keptFile !== 'string') return null;
  return { kind: o.kind as StoreNotice['kind'], message: o.message, file: o.file, keptFile: o.keptFile };
}

// Why nothing is recorded, for each notice that means so (a damaged store was replaced: recording goes on).
const OFF_BECAUSE: Partial<Record<StoreNotice['kind'], string>> = {
  newer: 'the session database was written by a newer version of Korvel Desktop',
  unusable: 'the session database is damaged',
  unavailable: 'the session database could not be opened',
};

/** Why recording is off under this notice, or null while it records. */
export function recordingOffBecause(n: StoreNotice | null): string | null {
  return (n && OFF_BECAUSE[n.kind]) ?? null;
}

// What the session list says in place of a count it cannot know.
const LIST_HIDDEN: Partial<Record<StoreNotice['kind'], string>> = {
  newer: 'The sessions are in the session database, but this version cannot show them: a newer version of Korvel Desktop wrote it.',
  unusable: 'This version cannot read the sessions: the session database is damaged.',
  unavailable: 'This version cannot read the sessions: the session database could not be opened.',
};

/** The session list's line while the store cannot be read, or null. */
export function sessionsHiddenBecause(n: StoreNotice | null): string | null {
  return (n && LIST_HIDDEN[n.kind]) ?? null;
}

interface NoticeState {
  notice: StoreNotice | null;
  /** An event came: a later answer to the ask at start is older news. */
  heard: boolean;
}

export const useStoreNoticeState = create<NoticeState>()(() => ({ notice: null, heard: false }));

/** Sets the notice as an event does (tests, and the frame's listener). */
export function setStoreNotice(notice: StoreNotice | null): void {
  useStoreNoticeState.setState({ notice, heard: true });
}

/**
 * Keeps the shared notice: asked for once at start (the event may come before
 * the page listens), then each event; a null one says a store opened since.
 */
export function useStoreNoticeSource(): StoreNotice | null {
  useEffect(() => {
    let gone = false;
    invokeCommand('get_store_notice')
      .then((v) => {
        if (!gone && !useStoreNoticeState.getState().heard) useStoreNoticeState.setState({ notice: readStoreNotice(v) });
      })
      .catch(() => {});
    return () => {
      gone = true;
    };
  }, []);
  useNativeEvent<unknown>(STORE_NOTICE_EVENT, (payload) => {
    if (payload === null) return setStoreNotice(null);
    const n = readStoreNotice(payload);
    if (n) setStoreNotice(n);
  });
  return useStoreNoticeState((s) => s.notice);
}

/** Why nothing is recorded now, or null. */
export function useRecordingOff(): string | null {
  return useStoreNoticeState((s) => recordingOffBecause(s.notice));
}

/** The session list's line while the store cannot be read, or null. */
export function useSessionsHidden(): string | null {
  return useStoreNoticeState((s) => sessionsHiddenBecause(s.notice));
}
