import { isBlock, type ContentBlock, type JsonObject, type MessageType, type NormalizedMessage } from '../types';
import { BaseTranscriptParser, copyKeys, lineBody, str, structured, textOfBlocks, toolResultMessage, toolUseContent, typeFromTable } from './base';

const OPENCODE_TYPES: Record<string, MessageType> = {
  user: 'user_input',
  assistant: 'assistant_response',
  tool_use: 'tool_use',
  tool_result: 'tool_result',
};

export class OpenCodeTranscriptParser extends BaseTranscriptParser {
  constructor() {
    super('opencode');
  }

  getMessageType(line: JsonObject): MessageType {
    return typeFromTable(OPENCODE_TYPES, line.type);
  }

  parseMessage(line: JsonObject): NormalizedMessage[] {
    const timestamp = this.lineTime(line);
    if (!timestamp) return [];
    const { type, message, content: c, blocks } = lineBody(this.getMessageType(line), line);
    // The source writes sessionId on every line; without it the provider id stands in.
    const base = `${str(line.sessionId) ?? 'opencode'}-${timestamp.getTime()}`;
    const sessionMeta = copyKeys({}, line, ['sessionId']);

    const toolUse = (b: ContentBlock): NormalizedMessage => {
      const metadata = copyKeys({ ...sessionMeta }, b, [['id', 'toolUseId']]);
      Object.assign(metadata, { hasToolUses: true, toolCount: 1 });
      return { id: `${base}-tool-${String(b.id)}`, timestamp, type: 'tool_use', content: toolUseContent(b), metadata };
    };

    if (type === 'tool_use' && blocks && isBlock(blocks[0], 'tool_use')) return [toolUse(blocks[0])];
    if (type === 'tool_result' && blocks && isBlock(blocks[0], 'tool_result')) {
      const b = blocks[0];
      return [toolResultMessage(`${base}-result-${String(b.tool_use_id)}`, timestamp, b, { ...sessionMeta, hasToolResults: true, resultCount: 1 })];
    }
    const role = message?.role;
    if (type === 'assistant_response' && blocks?.some((b) => b.type === 'tool_use')) {
      const out: NormalizedMessage[] = [];
      if (blocks.some((b) => b.type === 'text')) {
        const metadata: JsonObject = { ...sessionMeta };
        if (role !== undefined) metadata.role = role;
        out.push({ id: base, timestamp, type, content: textOfBlocks(blocks), metadata });
      }
      for (const b of blocks) if (b.type === 'tool_use') out.push(toolUse(b));
      return out;
    }
    const metadata: JsonObject = { ...sessionMeta };
    if (role !== undefined) metadata.role = role;
    const content = typeof c === 'string' ? c : blocks ? structured(blocks) : '';
    return [{ id: base, timestamp, type, content, metadata }];
  }
}
