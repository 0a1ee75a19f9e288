import { isObject, type JsonObject, type MessageType, type NormalizedMessage } from '../types';
import { BaseTranscriptParser, copyKeys, str } from './base';

const KIND_TYPES: Record<string, MessageType> = {
  user_message: 'user_input',
  function_call: 'tool_use',
  function_call_output: 'tool_result',
  turn_aborted: 'interruption',
};

function payloadOf(line: JsonObject): JsonObject | undefined {
  return isObject(line.payload) ? line.payload : undefined;
}

function payloadType(line: JsonObject): string | undefined {
  const t = payloadOf(line)?.type;
  return typeof t === 'string' && t !== '' ? t : undefined;
}

// What Codex puts into the user's turn besides the prompt itself: a whole
// text made of such blocks (one or several, white space between), not a
// prompt that mentions the tag.
const CONTEXT_TAGS = ['environment_context', 'user_instructions'] as const;
export type ContextTag = (typeof CONTEXT_TAGS)[number];

export interface AddedContextBlock {
  tag: ContextTag;
  /** The text between the tags, as written. */
  body: string;
}

const isSpace = (c: string) => c === ' ' || c === '\n' || c === '\t' || c === '\r';

/** The context blocks a text is made of, in order; undefined when anything else is in it. */
export function addedContextBlocks(text: string): AddedContextBlock[] | undefined {
  const out: AddedContextBlock[] = [];
  let i = 0;
  for (;;) {
    while (i < text.length && isSpace(text[i])) i++;
    if (i === text.length) return out.length ? out : undefined;
    const tag = CONTEXT_TAGS.find((t) => text.startsWith(`<${t}>`, i));
    if (!tag) return undefined;
    const from = i + tag.length + 2;
    // The first closing tag ends the block: what follows it is read again.
    const to = text.indexOf(`</${tag}>`, from);
    if (to < 0) return undefined;
    out.push({ tag, body: text.slice(from, to) });
    i = to + tag.length + 3;
  }
}

const isAddedContext = (text: string): boolean => addedContextBlocks(text) !== undefined;

/** The prompt in a list of text pieces: the added context left out, the rest joined and trimmed. */
function promptOf(pieces: string[]): string {
  return pieces
    .filter((t) => !isAddedContext(t))
    .join('\n')
    .trim();
}

const pieceText = (item: JsonObject): string =>
  typeof item.text === 'string' ? item.text : typeof item.content === 'string' ? item.content : '';

/**
 * The context blocks of a user "message" record or "user_message" event that
 * holds only the context Codex added (its environment, the user's standing
 * instructions), in one piece or several; undefined for anything else.
 */
export function addedContextOf(payload: unknown): AddedContextBlock[] | undefined {
  if (!isObject(payload)) return undefined;
  if (payload.type === 'user_message') return typeof payload.message === 'string' ? addedContextBlocks(payload.message) : undefined;
  if (payload.type !== 'message' || payload.role !== 'user') return undefined;
  if (typeof payload.content === 'string') return addedContextBlocks(payload.content);
  if (!Array.isArray(payload.content)) return undefined;
  const out: AddedContextBlock[] = [];
  for (const item of payload.content) {
    if (!isObject(item)) continue;
    if (item.type !== 'input_text' && item.type !== 'text') return undefined;
    const blocks = addedContextBlocks(pieceText(item));
    if (!blocks) return undefined;
    out.push(...blocks);
  }
  return out.length ? out : undefined;
}

/** Whether the record holds only added context: shown as context, never counted as a prompt. */
export const isAddedContextRecord = (payload: unknown): boolean => addedContextOf(payload) !== undefined;

/** The prompt of a "user_message" event; none for any other line. */
function eventPrompt(m: NormalizedMessage): string | undefined {
  const p = isObject(m.content) ? payloadOf(m.content) : undefined;
  if (p?.type !== 'user_message') return undefined;
  return promptOf([typeof p.message === 'string' ? p.message : '']);
}

/** The prompt of a user "message" record; none for any other line, or a record that holds only the added context. */
function recordPrompt(m: NormalizedMessage): string | undefined {
  const p = isObject(m.content) ? payloadOf(m.content) : undefined;
  if (p?.type !== 'message' || p.role !== 'user') return undefined;
  const pieces: string[] = [];
  let other = false;
  if (typeof p.content === 'string') pieces.push(p.content);
  else if (Array.isArray(p.content))
    for (const item of p.content) {
      if (!isObject(item)) continue;
      if (item.type === 'input_text' || item.type === 'text') {
        const t = pieceText(item);
        if (!isAddedContext(t)) pieces.push(t);
      } else other = true; // an image or another part: a prompt may have no text
    }
  return pieces.length > 0 || other ? promptOf(pieces) : undefined;
}

/**
 * Codex writes each prompt twice: a user "message" record and a
 * "user_message" event with the same text, next to each other, in either
 * order. The event goes when its neighbour is such a record not yet paired;
 * an event on its own (older files) stays.
 */
function withoutEchoedPrompts(messages: NormalizedMessage[]): NormalizedMessage[] {
  const paired = new Set<number>();
  const dropped = new Set<number>();
  for (let i = 0; i < messages.length; i++) {
    const prompt = eventPrompt(messages[i]);
    if (prompt === undefined) continue;
    for (const j of [i - 1, i + 1]) {
      if (j < 0 || j >= messages.length || paired.has(j) || recordPrompt(messages[j]) !== prompt) continue;
      paired.add(j);
      dropped.add(i);
      break;
    }
  }
  return dropped.size === 0 ? messages : messages.filter((_, i) => !dropped.has(i));
}

// Codex lines are kept whole as content; the timeline rebuilds them.
export class CodexTranscriptParser extends BaseTranscriptParser {
  constructor() {
    super('codex');
  }

  extractSessionId(line: unknown): string | undefined {
    if (!isObject(line)) return undefined;
    if (line.type === 'session_meta') {
      const id = payloadOf(line)?.id;
      if (typeof id === 'string') return id;
    }
    return str(line.sessionID) ?? str(line.sessionId);
  }

  getMessageType(line: JsonObject): MessageType {
    const pt = payloadType(line);
    const kind = pt ?? str(line.type);
    if (kind === undefined || isAddedContextRecord(payloadOf(line))) return 'meta';
    if (KIND_TYPES[kind]) return KIND_TYPES[kind];
    if (pt === undefined && (kind === 'agent_message' || kind === 'agent_reasoning')) return 'assistant_response';
    if (kind === 'message') {
      const role = payloadOf(line)?.role;
      if (role === 'user') return 'user_input';
      if (role === 'assistant') return 'assistant_response';
    }
    return 'meta';
  }

  protected finishMessages(messages: NormalizedMessage[]): NormalizedMessage[] {
    return withoutEchoedPrompts(messages);
  }

  parseMessage(line: JsonObject): NormalizedMessage[] {
    const timestamp = this.lineTime(line);
    if (!timestamp) return [];
    const pt = payloadType(line);
    if (pt === 'agent_reasoning' || pt === 'agent_message') return [];
    const metadata = copyKeys({}, line, ['messageID', 'sessionID']);
    const ptRaw = payloadOf(line)?.type;
    if (ptRaw !== undefined) metadata.payloadType = ptRaw;
    return [
      {
        id: str(line.id) ?? this.generateMessageId(0, timestamp),
        timestamp,
        type: this.getMessageType(line),
        content: line,
        metadata,
      },
    ];
  }
}
