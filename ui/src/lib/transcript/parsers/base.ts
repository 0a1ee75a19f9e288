import {
  isBlock,
  isObject,
  type ContentBlock,
  type JsonObject,
  type MessageType,
  type NormalizedMessage,
  type NormalizedSession,
  type StructuredContent,
  type TranscriptParser,
} from '../types';

// RFC 3339 / ISO 8601 date-times only: Date.parse alone would take
// "March 7" or "1" as dates. A time without a zone is read as UTC.
const ISO_DATE_TIME = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?(Z|z|[+-]\d{2}(?::?\d{2})?)?$/;

// The form the agents write: Date.parse reads it as it stands.
const CANONICAL = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/;

/** Runs a computation that yields between its steps straight through. */
export function runToEnd<T>(steps: Generator<void, T>): T {
  for (;;) {
    const r = steps.next();
    if (r.done) return r.value;
  }
}

export function parseTimestampValue(value: unknown): Date | undefined {
  if (!value) return undefined;
  let ms: number;
  if (typeof value === 'number') {
    ms = value;
  } else if (typeof value === 'string' && CANONICAL.test(value)) {
    ms = Date.parse(value);
  } else if (typeof value === 'string') {
    const m = ISO_DATE_TIME.exec(value.trim());
    if (!m) return undefined;
    const zone = m[8] ?? 'Z';
    const frac = m[7] ? '.' + m[7].slice(0, 3).padEnd(3, '0') : '';
    const norm = `${m[1]}-${m[2]}-${m[3]}T${m[4]}:${m[5]}:${m[6] ?? '00'}${frac}${zone === 'z' ? 'Z' : zone}`;
    ms = Date.parse(norm);
  } else {
    return undefined;
  }
  if (!Number.isFinite(ms)) return undefined;
  const d = new Date(ms);
  return Number.isNaN(d.getTime()) ? undefined : d;
}

const NOT_BLANK = /\S/;

// A sliced parse yields after this many lines or characters, whichever comes first.
const SLICE_LINES = 64;
const SLICE_CHARS = 1 << 16;

/**
 * The longest line read, as the native readers bound it (64 MiB there in
 * bytes, so never fewer characters here). JSON.parse of a longer line would
 * build a value many times its size; such a line was not written by an agent.
 */
export const MAX_LINE_CHARS = 64 * 1024 * 1024;

/**
 * The non-blank lines of a text, found in one pass: each line is one slice
 * of the text, nothing is copied twice. A line longer than `maxLine` is
 * passed over; `onTooLong` is told of it.
 */
export function* nonBlankLines(text: string, onTooLong?: () => void, maxLine = MAX_LINE_CHARS): Generator<string> {
  let start = 0;
  while (start < text.length) {
    let end = text.indexOf('\n', start);
    if (end === -1) end = text.length;
    if (end - start > maxLine) onTooLong?.();
    else {
      const line = text.slice(start, end);
      if (NOT_BLANK.test(line)) yield line;
    }
    start = end + 1;
  }
}

/** The non-blank lines of a text, and how many lines were passed over as too long. */
export function splitLines(text: string, maxLine = MAX_LINE_CHARS): { lines: string[]; tooLong: number } {
  let tooLong = 0;
  const lines = [...nonBlankLines(text, () => tooLong++, maxLine)];
  return { lines, tooLong };
}

/** A list of content blocks; anything else in the list makes the line unreadable. */
export function blockList(v: unknown): ContentBlock[] | undefined {
  if (!Array.isArray(v)) return undefined;
  for (const b of v) if (!isObject(b)) throw new Error('content block is not an object');
  return v as ContentBlock[];
}

export function textOfBlocks(blocks: ContentBlock[]): string {
  return blocks
    .filter((b) => b.type === 'text')
    .map((b) => (typeof b.text === 'string' ? b.text : ''))
    .join('\n');
}

export function structured(
  blocks: ContentBlock[],
  text = textOfBlocks(blocks),
  toolUses = blocks.filter((b) => isBlock(b, 'tool_use')),
  toolResults = blocks.filter((b) => isBlock(b, 'tool_result')),
): StructuredContent {
  return { text, toolUses, toolResults, structured: blocks };
}

export function toolUseContent(block: ContentBlock): StructuredContent {
  return { text: '', toolUses: [block], toolResults: [], structured: [block] };
}

export function toolResultContent(block: ContentBlock): StructuredContent {
  return { text: '', toolUses: [], toolResults: [block], structured: [block] };
}

/** A line's type by a provider's table; any other type is "meta". */
export function typeFromTable(table: Readonly<Record<string, MessageType>>, type: unknown): MessageType {
  return typeof type === 'string' && Object.hasOwn(table, type) ? table[type] : 'meta';
}

/** The message that carries the content and the message fields of a line. */
export interface LineBody {
  type: MessageType;
  message: JsonObject | undefined;
  content: unknown;
  blocks: ContentBlock[] | undefined;
}

export function lineBody(type: MessageType, line: JsonObject): LineBody {
  const message = isObject(line.message) ? line.message : undefined;
  const content = message?.content;
  return { type, message, content, blocks: blockList(content) };
}

/** One tool-result message, linked to its call when the block names one. */
export function toolResultMessage(id: string, timestamp: Date, block: ContentBlock, metadata: JsonObject): NormalizedMessage {
  const msg: NormalizedMessage = { id, timestamp, type: 'tool_result', content: toolResultContent(block), metadata };
  const linked = str(block.tool_use_id);
  return linked !== undefined ? { ...msg, linkedTo: linked } : msg;
}

/** Copies the keys that are present (undefined counts as absent). */
export function copyKeys(target: JsonObject, source: JsonObject, keys: Array<string | [string, string]>): JsonObject {
  for (const k of keys) {
    const from = typeof k === 'string' ? k : k[0];
    const v = source[from];
    if (v !== undefined) target[typeof k === 'string' ? k : k[1]] = v;
  }
  return target;
}

export function str(v: unknown): string | undefined {
  return typeof v === 'string' ? v : undefined;
}

/** The shared parse procedure; providers supply getMessageType and parseMessage. */
export abstract class BaseTranscriptParser implements TranscriptParser {
  readonly name: string;
  readonly providerName: string;
  /** The line being parsed and its time, read once for the session's span and the line's messages. */
  #currentLine: JsonObject | undefined;
  #currentMs = 0;

  constructor(provider: string) {
    this.name = provider;
    this.providerName = provider;
  }

  abstract parseMessage(line: JsonObject): NormalizedMessage[];
  abstract getMessageType(line: JsonObject): MessageType;

  validateContent(text: string): void {
    const { lines, tooLong } = splitLines(text);
    this.validateLines(text, lines, tooLong);
  }

  /** A line too long to read is counted as unreadable, never a reason to refuse the text. */
  private validateLines(text: string, lines: string[], tooLong: number): void {
    if (!NOT_BLANK.test(text)) throw new Error('Content is empty');
    if (lines.length === 0 && tooLong === 0) throw new Error('No valid lines found in content');
    for (let i = 0; i < Math.min(3, lines.length); i++) {
      try {
        JSON.parse(lines[i]);
      } catch {
        throw new Error(`Invalid JSON on line ${i + 1}`);
      }
    }
  }

  parseSession(text: string): NormalizedSession {
    return runToEnd(this.parseSteps(text));
  }

  /** parseSession in pieces: it yields every few lines so a caller can give the page its turn. */
  *parseSteps(text: string): Generator<void, NormalizedSession> {
    const { lines, tooLong } = splitLines(text);
    this.validateLines(text, lines, tooLong);
    let sessionId: string | undefined;
    let earliest: number | undefined;
    let latest: number | undefined;
    let unreadable = tooLong;
    let messages: NormalizedMessage[] = [];
    let sliceLines = 0;
    let sliceChars = 0;

    for (const raw of lines) {
      if (sliceLines >= SLICE_LINES || sliceChars >= SLICE_CHARS) {
        sliceLines = 0;
        sliceChars = 0;
        yield;
      }
      sliceLines++;
      sliceChars += raw.length;
      let line: unknown;
      try {
        line = JSON.parse(raw);
      } catch {
        unreadable++;
        continue;
      }
      try {
        if (sessionId === undefined) {
          const id = this.extractSessionId(line);
          if (id) sessionId = id;
        }
        if (!isObject(line)) {
          unreadable++;
          continue;
        }
        if (!line.timestamp) continue;
        const ts = this.parseTimestamp(line.timestamp);
        if (!ts) {
          unreadable++;
          continue;
        }
        const ms = ts.getTime();
        if (earliest === undefined || ms < earliest) earliest = ms;
        if (latest === undefined || ms > latest) latest = ms;
        this.#currentLine = line;
        this.#currentMs = ms;
        messages.push(...this.parseMessage(line));
      } catch {
        // A shape the provider rule cannot handle: the line gives nothing.
        unreadable++;
      }
    }

    this.#currentLine = undefined;
    messages = this.finishMessages(messages);
    const now = Date.now();
    const start = earliest ?? now;
    const end = latest ?? start;
    return {
      sessionId: sessionId ?? `session_${now}`,
      provider: this.providerName,
      messages,
      startTime: new Date(start),
      endTime: new Date(end),
      duration: Math.max(0, end - start),
      metadata: { messageCount: messages.length, lineCount: lines.length + tooLong, unreadableLines: unreadable },
    };
  }

  /** The session's messages once every line is read; a provider whose lines repeat one another drops the copies here. */
  protected finishMessages(messages: NormalizedMessage[]): NormalizedMessage[] {
    return messages;
  }

  extractSessionId(line: unknown): string | undefined {
    if (!isObject(line)) return undefined;
    return str(line.sessionId) ?? str(line.sessionID);
  }

  parseTimestamp(value: unknown): Date | undefined {
    return parseTimestampValue(value);
  }

  generateMessageId(index: number, timestamp?: Date): string {
    return `msg_${timestamp ? timestamp.getTime() : Date.now()}_${index}`;
  }

  /** The line's timestamp, again; parseMessage drops a line without one. */
  protected lineTime(line: JsonObject): Date | undefined {
    if (line === this.#currentLine) return new Date(this.#currentMs);
    return this.parseTimestamp(line.timestamp);
  }
}
