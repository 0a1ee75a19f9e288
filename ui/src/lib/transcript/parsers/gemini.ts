import { isBlock, type JsonObject, type MessageType, type NormalizedMessage } from '../types';
import { BaseTranscriptParser, copyKeys, lineBody, str, structured, toolResultMessage, toolUseContent, typeFromTable } from './base';

const GEMINI_TYPES: Record<string, MessageType> = {
  user: 'user_input',
  gemini: 'assistant_response',
  assistant: 'assistant_response',
  tool_use: 'tool_use',
  tool_result: 'tool_result',
};

export class GeminiTranscriptParser extends BaseTranscriptParser {
  constructor() {
    super('gemini-code');
  }

  getMessageType(line: JsonObject): MessageType {
    return typeFromTable(GEMINI_TYPES, line.type);
  }

  parseMessage(line: JsonObject): NormalizedMessage[] {
    const timestamp = this.lineTime(line);
    if (!timestamp) return [];
    const { type, message, content: c, blocks } = lineBody(this.getMessageType(line), line);
    const id = str(line.uuid) ?? this.generateMessageId(0, timestamp);
    const base = copyKeys({}, line, ['sessionId']);

    if (type === 'tool_use' || blocks?.some((b) => isBlock(b, 'tool_use'))) {
      const b = blocks?.find((x) => isBlock(x, 'tool_use'));
      if (b) {
        const metadata = copyKeys(base, b, [['id', 'toolUseId']]);
        Object.assign(metadata, { hasToolUses: true, toolCount: 1 });
        return [{ id, timestamp, type: 'tool_use', content: toolUseContent(b), metadata }];
      }
    }
    if (type === 'tool_result' || blocks?.some((b) => isBlock(b, 'tool_result'))) {
      const b = blocks?.find((x) => isBlock(x, 'tool_result'));
      if (b) return [toolResultMessage(id, timestamp, b, { ...base, hasToolResults: true, resultCount: 1 })];
    }
    const content = typeof c === 'string' ? c : blocks ? structured(blocks, undefined, [], []) : '';
    const metadata = copyKeys(base, line, [
      ['gemini_model', 'model'],
      ['gemini_thoughts', 'thoughts'],
      ['gemini_tokens', 'tokens'],
      'cwd',
    ]);
    metadata.role = str(message?.role) ?? type;
    return [{ id, timestamp, type, content, metadata }];
  }
}
