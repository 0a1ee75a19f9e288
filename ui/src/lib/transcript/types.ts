// The provider-independent transcript: what every parser produces and
// everything that looks at a transcript (metrics, analysis, the view) reads.

export const MESSAGE_TYPES = [
  'user_input',
  'assistant_response',
  'tool_use',
  'tool_result',
  'interruption',
  'command',
  'compact',
  'meta',
] as const;
export type MessageType = (typeof MESSAGE_TYPES)[number];

export { PROVIDER_IDS, type ProviderId } from '../providers';

/** A JSON object as parsed from a line; nothing in it is trusted. */
export type JsonObject = { [key: string]: unknown };

/** One block of a message as it stood in the line ("text", "tool_use", ...). */
export interface ContentBlock extends JsonObject {
  type: string;
}

/** A list of blocks found in a line is always wrapped in this record. */
export interface StructuredContent {
  text: string;
  toolUses: ContentBlock[];
  toolResults: ContentBlock[];
  structured: ContentBlock[];
}

/** A text, a StructuredContent, or (Codex) the whole parsed line. */
export type MessageContent = string | StructuredContent | JsonObject;

export interface NormalizedMessage<T extends Date | string = Date> {
  id: string;
  timestamp: T;
  type: MessageType;
  content: MessageContent;
  metadata: JsonObject;
  parentId?: string;
  linkedTo?: string;
}

export interface SessionMetadata extends JsonObject {
  messageCount: number;
  /** Non-blank lines of the transcript. */
  lineCount: number;
  /** Lines that were not JSON objects, had an unreadable timestamp, or that the provider rule could not handle. */
  unreadableLines: number;
}

export interface NormalizedSession {
  sessionId: string;
  provider: string;
  messages: NormalizedMessage[];
  startTime: Date;
  endTime: Date;
  duration: number;
  metadata: SessionMetadata;
}

export interface TranscriptParser {
  readonly name: string;
  readonly providerName: string;
  parseSession(text: string): NormalizedSession;
  /** The same parse in pieces, yielding between groups of lines. */
  parseSteps(text: string): Generator<void, NormalizedSession>;
  validateContent(text: string): void;
  parseMessage(line: JsonObject): NormalizedMessage[];
  getMessageType(line: JsonObject): MessageType;
  extractSessionId(line: unknown): string | undefined;
  parseTimestamp(value: unknown): Date | undefined;
  generateMessageId(index: number, timestamp?: Date): string;
}

export function isObject(v: unknown): v is JsonObject {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export function isStructuredContent(v: unknown): v is StructuredContent {
  return isObject(v) && 'structured' in v;
}

export function isBlock(v: unknown, type?: string): v is ContentBlock {
  return isObject(v) && typeof v.type === 'string' && (type === undefined || v.type === type);
}
