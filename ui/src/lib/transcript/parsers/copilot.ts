import { isObject, type ContentBlock, type JsonObject, type MessageType, type NormalizedMessage } from '../types';
import { BaseTranscriptParser, copyKeys, str, toolResultContent, toolUseContent, typeFromTable } from './base';

function isEmptyValue(v: unknown): boolean {
  if (v === undefined || v === null || v === '') return true;
  if (Array.isArray(v)) return v.length === 0;
  return isObject(v) && Object.keys(v).length === 0;
}

const COPILOT_TYPES: Record<string, MessageType> = {
  tool_call_requested: 'tool_use',
  tool_call_completed: 'tool_result',
  user: 'user_input',
  copilot: 'assistant_response',
  info: 'assistant_response',
};

export class CopilotTranscriptParser extends BaseTranscriptParser {
  constructor() {
    super('github-copilot');
  }

  // The snapshot does not carry the session's own id.
  extractSessionId(): string | undefined {
    return `copilot-${Date.now()}`;
  }

  getMessageType(entry: JsonObject): MessageType {
    return typeFromTable(COPILOT_TYPES, entry.type);
  }

  parseMessage(entry: JsonObject): NormalizedMessage[] {
    const timestamp = this.lineTime(entry);
    if (!timestamp) return [];
    const ms = timestamp.getTime();

    if (entry.type === 'tool_call_requested' || entry.type === 'tool_call_completed') {
      const callId = str(entry.callId) ?? `tool-${ms}`;
      const use: ContentBlock = {
        type: 'tool_use',
        id: callId,
        name: str(entry.name) ?? 'unknown',
        input: isEmptyValue(entry.arguments) ? {} : entry.arguments,
      };
      const useMeta = copyKeys({}, entry, ['toolTitle', 'intentionSummary']);
      Object.assign(useMeta, { hasToolUses: true, toolCount: 1 });
      const out: NormalizedMessage[] = [
        { id: callId, timestamp, type: 'tool_use', content: toolUseContent(use), metadata: useMeta },
      ];
      if (entry.type === 'tool_call_completed') {
        const r = entry.result;
        const result: ContentBlock = {
          type: 'tool_result',
          tool_use_id: callId,
          content: isObject(r) && 'log' in r ? r.log : r,
        };
        const meta = copyKeys({}, entry, [['name', 'toolName']]);
        if (isObject(r) && 'type' in r) meta.resultType = r.type;
        Object.assign(meta, { hasToolResults: true, resultCount: 1 });
        out.push({
          id: `result-${callId}`,
          timestamp,
          type: 'tool_result',
          content: toolResultContent(result),
          metadata: meta,
          linkedTo: callId,
        });
      }
      return out;
    }

    const metadata = copyKeys({}, entry, [['type', 'entryType']]);
    return [
      {
        id: str(entry.id) ?? `msg-${ms}`,
        timestamp,
        type: this.getMessageType(entry),
        content: str(entry.text) ?? '',
        metadata,
      },
    ];
  }
}
