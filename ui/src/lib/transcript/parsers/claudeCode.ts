import { isBlock, isObject, type JsonObject, type MessageType, type NormalizedMessage } from '../types';
import { BaseTranscriptParser, blockList, copyKeys, str, structured, toolResultMessage, toolUseContent } from './base';

const INTERRUPTED = ['[Request interrupted by user]', 'Request interrupted by user'];
const COMPACT_TAG = '<command-name>/compact</command-name>';
const COMMAND_TAG = '<command-name>';

const isInterruption = (t: string) => INTERRUPTED.some((m) => t.includes(m));
const isCommand = (t: string) => t.startsWith('/') || t.includes(COMMAND_TAG);

function isCompactRequest(t: string): boolean {
  if (t.includes(COMPACT_TAG)) return true;
  const trimmed = t.trim();
  return trimmed.startsWith('/compact') && trimmed.length < 50;
}

/** The `parts` list of an object, or of a text holding such an object as JSON. */
function partsOf(v: unknown): unknown[] | undefined {
  let obj = v;
  if (typeof v === 'string') {
    const t = v.trimStart();
    if (!t.startsWith('{')) return undefined;
    try {
      obj = JSON.parse(v);
    } catch {
      return undefined;
    }
  }
  return isObject(obj) && Array.isArray(obj.parts) ? obj.parts : undefined;
}

function classifyParts(parts: unknown[]): MessageType {
  const texts = parts.map((p) => (isBlock(p, 'text') ? (str(p.text) ?? '') : undefined));
  const allText = texts.every((t) => t !== undefined);
  const blank = (t: string) => t.trim() === '';
  const ts = texts as string[];
  if (allText && ts.some(isInterruption) && ts.every((t) => isInterruption(t) || blank(t))) return 'interruption';
  if (allText && ts.some(isCommand) && ts.every((t) => isCommand(t) || blank(t))) return 'command';
  return 'user_input';
}

export class ClaudeCodeTranscriptParser extends BaseTranscriptParser {
  constructor() {
    super('claude-code');
  }

  getMessageType(line: JsonObject): MessageType {
    if (line.type === 'assistant') return 'assistant_response';
    if (line.type !== 'user') return 'meta';
    const c = isObject(line.message) ? line.message.content : undefined;
    if (Array.isArray(c) && c.some((b) => isBlock(b, 'tool_result'))) return 'tool_result';
    if (typeof c === 'string' && isCompactRequest(c)) return 'compact';
    const parts = partsOf(c);
    if (parts) return classifyParts(parts);
    if (typeof c === 'string') {
      if (isInterruption(c)) return 'interruption';
      if (isCommand(c)) return 'command';
    }
    return 'user_input';
  }

  parseMessage(line: JsonObject): NormalizedMessage[] {
    if (line.isMeta === true) return [];
    const timestamp = this.lineTime(line);
    if (!timestamp) return [];
    const type = this.getMessageType(line);
    const message = isObject(line.message) ? line.message : undefined;
    const content = message && message.content != null ? message.content : line.content;
    const uuid = str(line.uuid) ?? this.generateMessageId(0, timestamp);
    const parentId = str(line.parentUuid);
    const usage = message?.usage;
    const blocks = blockList(content);
    const withParent = (m: NormalizedMessage): NormalizedMessage => (parentId !== undefined ? { ...m, parentId } : m);

    if (type === 'assistant_response' && blocks?.some((b) => b.type === 'tool_use')) {
      const textMeta = copyKeys({ role: str(message?.role) ?? 'assistant' }, line, [
        'sessionId',
        'userType',
        'requestId',
        'isSidechain',
      ]);
      if (usage !== undefined) textMeta.usage = usage;
      const out: NormalizedMessage[] = [
        withParent({ id: uuid, timestamp, type, content: structured(blocks).text, metadata: textMeta }),
      ];
      for (const b of blocks) {
        if (b.type !== 'tool_use') continue;
        const metadata = copyKeys({ role: 'tool' }, line, ['sessionId']);
        copyKeys(metadata, b, [['id', 'toolUseId']]);
        metadata.hasToolUses = true;
        metadata.toolCount = 1;
        out.push({
          id: `${uuid}-tool-${String(b.id)}`,
          timestamp,
          type: 'tool_use',
          content: toolUseContent(b),
          metadata,
          parentId: uuid,
        });
      }
      return out;
    }

    if (type === 'user_input' && blocks?.some((b) => b.type === 'tool_result')) {
      return blocks
        .filter((b) => b.type === 'tool_result')
        .map((b) => {
          const metadata = copyKeys({ role: 'tool' }, line, ['sessionId', 'isSidechain']);
          Object.assign(metadata, { hasToolResults: true, resultCount: 1 });
          if (usage !== undefined) metadata.usage = usage;
          return withParent(toolResultMessage(`${uuid}-result-${String(b.tool_use_id)}`, timestamp, b, metadata));
        });
    }

    const body = typeof content === 'string' ? content : blocks ? structured(blocks) : '';
    const metadata = copyKeys({ role: str(message?.role) ?? type }, line, [
      'parentUuid',
      'requestId',
      'userType',
      'sessionId',
      'subtype',
      'level',
      'isSidechain',
    ]);
    const uses = typeof body === 'string' ? 0 : body.toolUses.length;
    const results = typeof body === 'string' ? 0 : body.toolResults.length;
    Object.assign(metadata, { hasToolUses: uses > 0, hasToolResults: results > 0, toolCount: uses, resultCount: results });
    if (usage !== undefined) metadata.usage = usage;
    return [withParent({ id: uuid, timestamp, type, content: body, metadata })];
  }
}
