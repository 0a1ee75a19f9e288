import { useQuery } from '@tanstack/react-query';
import { invokeCommand } from '../../../lib/commands';
import { Slicer } from '../../metrics/model/slices';
import { buildSessionContentSteps, type SessionContent } from '../model/sessionContent';
import type { Timeline } from '../model/display';
import type { NormalizedMessage } from '../model/types';

export const sessionContentKey = (sessionId: string, provider: string, filePath: string) =>
  ['session-content', sessionId, provider, filePath] as const;

/** A failure's text: an error's message, or the bare text a command rejected with. */
export function failureText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === 'string' ? e : String(e);
}

export async function loadSessionContent(sessionId: string, provider: string, filePath: string): Promise<SessionContent> {
  const text = await invokeCommand('get_session_content', { provider, filePath, sessionId });
  // Tens of megabytes take a while to parse: the page keeps its turns.
  return new Slicer().drive(buildSessionContentSteps(provider, text));
}

export interface SessionContentState {
  messages: NormalizedMessage<string>[];
  timeline?: Timeline;
  fileContent?: string;
  unreadableLines: number;
  loading: boolean;
  error?: string;
}

const NO_MESSAGES: NormalizedMessage<string>[] = [];

export function useSessionContent(
  sessionId: string | null | undefined,
  provider: string | null | undefined,
  filePath: string | null | undefined,
): SessionContentState {
  const enabled = !!sessionId && !!provider && !!filePath;
  const q = useQuery({
    queryKey: sessionContentKey(sessionId ?? '', provider ?? '', filePath ?? ''),
    queryFn: () => loadSessionContent(sessionId!, provider!, filePath!),
    enabled,
    // A reload replaces the record whole: comparing it deeply with the last
    // one costs a walk over megabytes and overflows on deeply nested lines.
    structuralSharing: false,
  });
  return {
    messages: q.data?.messages ?? NO_MESSAGES,
    timeline: q.data?.timeline,
    fileContent: q.data?.fileContent,
    unreadableLines: q.data?.unreadableLines ?? 0,
    loading: enabled && q.isLoading,
    error: q.error ? failureText(q.error) : undefined,
  };
}
