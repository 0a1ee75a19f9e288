import { isBlock, isObject, type JsonObject, type MessageType, type NormalizedMessage } from '../types';
import { BaseTranscriptParser, blockList, copyKeys, str, structured, toolResultContent, toolUseContent } from './base';

export class GeminiTranscriptParser extends BaseTranscriptParser {
  constructor() {
    super('gemini-code');
  }

  getMessageType(line: JsonObject): MessageType {
    switch (line.type) {
      case 'user':
        return 'user_input';
      case 'gemini':
      case 'assistant':
        return 'assistant_response';
      case 'tool_use':
        return 'tool_use';
      case 'tool_result':
        return 'tool_result';
      default:
        return 'meta';
    }
  }

  parseMessage(line: JsonObject): NormalizedMessage[] {
    const timestamp = this.lineTime(line);
    if (!timestamp) return [];
    const type = this.getMessageType(line);
    const message = isObject(line.message) ? line.message : undefined;
    const c = message?.content;
    const blocks = blockList(c);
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
      if (b) {
        const msg: NormalizedMessage = {
          id,
          timestamp,
          type: 'tool_result',
          content: toolResultContent(b),
          metadata: { ...base, hasToolResults: true, resultCount: 1 },
        };
        const linked = str(b.tool_use_id);
        return [linked !== undefined ? { ...msg, linkedTo: linked } : msg];
      }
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
