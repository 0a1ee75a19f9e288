import { useQuery, useQueryClient } from '@tanstack/react-query';
import { invokeCommand } from '../../../lib/commands';
import { failureText } from '../../../lib/errors';
import { Slicer } from '../../../lib/slices';
import { buildSessionContent, buildSessionContentSteps, hasUnreadableCharacters, type SessionContent } from '../model/sessionContent';
import type { Timeline } from '../model/display';
import type { NormalizedMessage } from '../../../lib/transcript/types';

export const sessionContentKey = (sessionId: string, provider: string, filePath: string) =>
  ['session-content', sessionId, provider, filePath] as const;
export const sessionContentPreviewKey = (sessionId: string, provider: string, filePath: string) =>
  ['session-content-preview', sessionId, provider, filePath] as const;

/**
 * The text comes as it is, however long: packed, 20 MB took twice as long to
 * read (the native packing and the page's unpacking cost more than the whole
 * read of the text), and what it saved in the window's process at its peak
 * it took back in the page's. The metrics engine, which reads every
 * session of an import in a worker, still asks for it packed.
 */
export async function loadSessionContent(sessionId: string, provider: string, filePath: string): Promise<SessionContent> {
  const text = await invokeCommand('get_session_content', { provider, filePath, sessionId });
  // Tens of megabytes take a while to parse: the page keeps its turns.
  return new Slicer().drive(buildSessionContentSteps(provider, text));
}

/** The timelines of the first and last lines of a long transcript; none for a part that does not parse. */
export interface ContentPreview {
  head?: Timeline;
  tail?: Timeline;
  unreadableCharacters?: boolean;
}

function partTimeline(provider: string, text: string): Timeline | undefined {
  if (!text.trim()) return undefined;
  try {
    return buildSessionContent(provider, text).timeline;
  } catch {
    // A document format (one JSON value) has no readable part.
    return undefined;
  }
}

/** Both ends of a transcript too long to come at once; null when the whole one comes as fast. */
export async function loadSessionContentPreview(sessionId: string, provider: string, filePath: string): Promise<ContentPreview | null> {
  const p = await invokeCommand('get_session_content_preview', { provider, filePath, sessionId });
  if (!p || typeof p !== 'object' || p.complete || typeof p.head !== 'string' || typeof p.tail !== 'string') return null;
  const preview: ContentPreview = { head: partTimeline(provider, p.head), tail: partTimeline(provider, p.tail) };
  if (hasUnreadableCharacters(p.head) || hasUnreadableCharacters(p.tail)) preview.unreadableCharacters = true;
  return preview;
}

export const sessionTailKey = (sessionId: string, provider: string, filePath: string) =>
  ['session-content-tail', sessionId, provider, filePath] as const;

/**
 * The timeline of a transcript's last lines (the whole one when it is short):
 * what a card showing its newest item needs. A live session is read again on
 * every change, so the card reads its end, not tens of megabytes each time.
 */
export async function loadSessionTail(sessionId: string, provider: string, filePath: string): Promise<Timeline | undefined> {
  const p = await invokeCommand('get_session_content_preview', { provider, filePath, sessionId });
  if (p && typeof p === 'object' && typeof p.head === 'string' && typeof p.tail === 'string') {
    const part = partTimeline(provider, p.complete ? p.head : p.tail);
    if (part) return part;
  }
  // A document format (one JSON value) is only read whole.
  return (await loadSessionContent(sessionId, provider, filePath)).timeline;
}

export function useSessionTail(
  sessionId: string | null | undefined,
  provider: string | null | undefined,
  filePath: string | null | undefined,
): { timeline?: Timeline; loading: boolean } {
  const q = useQuery({
    queryKey: sessionTailKey(sessionId ?? '', provider ?? '', filePath ?? ''),
    queryFn: () => loadSessionTail(sessionId!, provider!, filePath!),
    enabled: !!sessionId && !!provider && !!filePath,
    structuralSharing: false,
    gcTime: 0,
  });
  return { timeline: q.data, loading: q.isLoading };
}

export interface SessionContentState {
  messages: NormalizedMessage<string>[];
  timeline?: Timeline;
  fileContent?: string;
  unreadableLines: number;
  /** Some bytes of the file were not UTF-8 and are shown as U+FFFD. */
  unreadableCharacters: boolean;
  loading: boolean;
  error?: string;
  /** While a long transcript loads (when asked for): its first and last lines. */
  preview?: ContentPreview;
}

const NO_MESSAGES: NormalizedMessage<string>[] = [];

export function useSessionContent(
  sessionId: string | null | undefined,
  provider: string | null | undefined,
  filePath: string | null | undefined,
  { preview = false }: { preview?: boolean } = {},
): SessionContentState {
  const enabled = !!sessionId && !!provider && !!filePath;
  const qc = useQueryClient();
  const key = sessionContentKey(sessionId ?? '', provider ?? '', filePath ?? '');
  const previewQuery = {
    queryKey: sessionContentPreviewKey(sessionId ?? '', provider ?? '', filePath ?? ''),
    queryFn: () => loadSessionContentPreview(sessionId!, provider!, filePath!),
    structuralSharing: false,
    retry: false,
    gcTime: 0,
  };
  const q = useQuery({
    queryKey: key,
    queryFn: async () => {
      // The first lines are asked for first: the whole text's answer, once
      // on its way, holds up any answer behind it.
      if (preview && qc.getQueryData(key) === undefined) await qc.fetchQuery(previewQuery).catch(() => null);
      return loadSessionContent(sessionId!, provider!, filePath!);
    },
    enabled,
    // A reload replaces the record whole: comparing it deeply with the last
    // one costs a walk over megabytes and overflows on deeply nested lines.
    structuralSharing: false,
    // A transcript closed is given back: a day of them kept for the default
    // ten minutes each held hundreds of megabytes.
    gcTime: 0,
  });
  // Only a first screen: dropped once the whole text is in.
  const waiting = enabled && preview && q.data === undefined && !q.error;
  const p = useQuery({ ...previewQuery, enabled: waiting });
  return {
    messages: q.data?.messages ?? NO_MESSAGES,
    timeline: q.data?.timeline,
    fileContent: q.data?.fileContent,
    unreadableLines: q.data?.unreadableLines ?? 0,
    unreadableCharacters: q.data?.unreadableCharacters ?? false,
    loading: enabled && q.isLoading,
    error: q.error ? failureText(q.error) : undefined,
    preview: waiting && p.data ? p.data : undefined,
  };
}
