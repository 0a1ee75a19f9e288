import type { NormalizedSession } from '../../../lib/transcript';
import type { AiMessageType, AiSession, AiUser, TaskContext } from './types';

const RENAMED: Record<string, AiMessageType> = { user_input: 'user', assistant_response: 'assistant' };

export function toAiSession(session: NormalizedSession): AiSession {
  return {
    sessionId: session.sessionId,
    provider: session.provider,
    startTime: session.startTime,
    endTime: session.endTime,
    duration: session.duration,
    messages: session.messages.map((m) => ({
      id: m.id,
      timestamp: m.timestamp,
      type: RENAMED[m.type] ?? (m.type as AiMessageType),
      content: m.content,
      metadata: m.metadata,
    })),
  };
}

export function buildTaskContext(sessionId: string, session: NormalizedSession, user: AiUser | null | undefined): TaskContext {
  const context: TaskContext = {
    sessionId,
    tenantId: user?.tenantId || 'local',
    userId: user?.username || 'local',
    provider: session.provider,
    session: toAiSession(session),
  };
  if (user?.username) context.user = { name: user.name || user.username, username: user.username };
  return context;
}

/** Whether a "claude" or "gemini" key is there (the ConfigStore's aiApiKeys, or the key file's answer). */
export function hasApiKey(keys: { claude?: string | null; gemini?: string | null } | null | undefined): boolean {
  return Boolean(keys?.claude?.trim() || keys?.gemini?.trim());
}
