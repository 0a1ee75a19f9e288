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
    if (kind === undefined) return 'meta';
    if (KIND_TYPES[kind]) return KIND_TYPES[kind];
    if (pt === undefined && (kind === 'agent_message' || kind === 'agent_reasoning')) return 'assistant_response';
    if (kind === 'message') {
      const role = payloadOf(line)?.role;
      if (role === 'user') return 'user_input';
      if (role === 'assistant') return 'assistant_response';
    }
    return 'meta';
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
