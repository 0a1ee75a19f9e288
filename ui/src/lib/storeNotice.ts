// What the native side found of the session database, shared by the frame's
// notice and the pages that must not claim to record while nothing is.
import { useEffect } from 'react';
import { create } from 'zustand';
import { invokeCommand } from './commands';
import { useNativeEvent } from './nativeEvents';
import type { StoreCause, StoreNotice } from './types';

export const STORE_NOTICE_EVENT = 'store-notice';

const KINDS = ['damaged', 'newer', 'unusable', 'unavailable', 'set-aside', 'replaced'] as const;
const CAUSES: readonly StoreCause[] = ['held', 'read-only-file', 'read-only-folder', 'disk-full'];

/** The notice the native side sent, or null for anything else. */
export function readStoreNotice(v: unknown): StoreNotice | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  if (!KINDS.includes(o.kind as StoreNotice['kind'])) return null;
  if (typeof o.message !== 'string' || typeof o.file !== 'string') return null;
  if (o.keptFile !== null && typeof o.keptFile !== 'string') return null;
  // An unknown cause is the plain "could not be opened": a later version may tell more.
  const cause = CAUSES.includes(o.cause as StoreCause) ? (o.cause as StoreCause) : null;
  return { kind: o.kind as StoreNotice['kind'], message: o.message, file: o.file, keptFile: o.keptFile, cause };
}

// Why nothing is recorded, for each notice that means so (a damaged store
// was replaced: recording goes on), and what the user can do about it. Only
// a newer store asks for another version; the others are this computer's.
interface Closed {
  because: string;
  /** What a list of `what` ("sessions", "projects") says in place of its rows. */
  list: (what: string) => string;
}
const byItself = (what: string, once: string) => `the ${what} show by themselves once ${once}`;
const UNAVAILABLE: Record<StoreCause | 'other', Closed> = {
  held: {
    because: 'another program has the session database open',
    list: (what) => `The ${what} cannot be shown while another program has the session database open. Close that program: ${byItself(what, 'it lets go')}.`,
  },
  'read-only-file': {
    because: 'the session database file is read-only',
    list: (what) => `The ${what} cannot be shown: the session database file is read-only. Make the file writable again: ${byItself(what, 'it is')}.`,
  },
  'read-only-folder': {
    because: 'the folder of the session database is read-only',
    list: (what) =>
      `The ${what} cannot be shown: the folder of the session database is read-only. Make the folder writable again: ${byItself(what, 'it is')}.`,
  },
  'disk-full': {
    because: 'the disk of the session database is full',
    list: (what) => `The ${what} cannot be shown: the disk of the session database is full. Free some space on it: ${byItself(what, 'there is room')}.`,
  },
  other: {
    because: 'the session database could not be opened',
    list: (what) => `The ${what} cannot be shown: the session database could not be opened (the notice above says why). It is tried again: ${byItself(what, 'it opens')}.`,
  },
};
const NEWER: Closed = {
  because: 'the session database was written by a newer version of Korvel Desktop',
  list: (what) => `The ${what} are in the session database, but this version cannot show them: a newer version of Korvel Desktop wrote it.`,
};
const UNUSABLE: Closed = {
  because: 'the session database is damaged',
  list: (what) =>
    `The ${what} cannot be shown: the session database is damaged and could not be moved aside. Move the file named above out of its folder (or make the folder writable) and start Korvel Desktop again: it starts a new database and reads them again from their files.`,
};

function closed(n: StoreNotice | null): Closed | null {
  if (!n) return null;
  if (n.kind === 'newer') return NEWER;
  if (n.kind === 'unusable') return UNUSABLE;
  if (n.kind === 'unavailable') return UNAVAILABLE[n.cause ?? 'other'];
  return null;
}

/** Why recording is off under this notice, or null while it records. */
export function recordingOffBecause(n: StoreNotice | null): string | null {
  return closed(n)?.because ?? null;
}

/** The line a list of `what` ("sessions", "projects") shows while the store cannot be read, or null. */
export function listHiddenBecause(n: StoreNotice | null, what: string): string | null {
  return closed(n)?.list(what) ?? null;
}

/** The session list's line while the store cannot be read, or null. */
export function sessionsHiddenBecause(n: StoreNotice | null): string | null {
  return listHiddenBecause(n, 'sessions');
}

interface NoticeState {
  notice: StoreNotice | null;
  /** An event came: a later answer to the ask at start is older news. */
  heard: boolean;
  /** The notice is known: the ask at start has answered (or failed), or an event came. */
  known: boolean;
}

const INITIAL: NoticeState = { notice: null, heard: false, known: false };

export const useStoreNoticeState = create<NoticeState>()(() => ({ ...INITIAL }));

/** Sets the notice as an event does (tests, and the frame's listener). */
export function setStoreNotice(notice: StoreNotice | null): void {
  useStoreNoticeState.setState({ notice, heard: true, known: true });
}

function askStoreNotice(): Promise<void> {
  return invokeCommand('get_store_notice').then(
    (v) => {
      if (!useStoreNoticeState.getState().heard) useStoreNoticeState.setState({ notice: readStoreNotice(v) });
    },
    () => {},
  );
}

let early: Promise<void> | null = null;

/**
 * Asks for the notice before the first screen, once per page: the start-up
 * gate waits for the answer, so no page draws a count the store cannot give.
 */
export function startStoreNoticeRead(): Promise<void> {
  early ??= askStoreNotice().then(() => useStoreNoticeState.setState({ known: true }));
  return early;
}

// Tests start from a fresh page.
export function resetStoreNotice(): void {
  early = null;
  useStoreNoticeState.setState({ ...INITIAL });
}

/**
 * Keeps the shared notice: asked for once at start (the event may come before
 * the page listens), then each event; a null one says a store opened since.
 */
export function useStoreNoticeSource(): StoreNotice | null {
  useEffect(() => {
    void askStoreNotice();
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

/** The line a list of `what` shows while the store cannot be read, or null. */
export function useListHidden(what: string): string | null {
  return useStoreNoticeState((s) => listHiddenBecause(s.notice, what));
}

/** Whether the store's notice has gone (null) after it said the store was closed. */
export function storeOpenedSince(prev: StoreNotice | null, next: StoreNotice | null): boolean {
  return recordingOffBecause(prev) !== null && next === null;
}
