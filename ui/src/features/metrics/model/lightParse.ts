// The Claude Code parse the metrics run on. It gives the same messages as the
// transcript parser (types, times, contents, and so the same count) but
// keeps in their metadata only what the metric processors read, and builds
// each message once instead of copying it to add a field: thousands of
// sessions go through it in a history import.
import { isObject, type ContentBlock, type JsonObject, type NormalizedMessage } from '../../../lib/transcript';
import { ClaudeCodeTranscriptParser } from '../../../lib/transcript/parsers/claudeCode';
import { blockList, str, structured, textOfBlocks, toolResultContent, toolUseContent } from '../../../lib/transcript/parsers/base';

function setIfDefined(metadata: JsonObject, key: string, value: unknown): void {
  if (value !== undefined) metadata[key] = value;
}

function withUsage(metadata: JsonObject, usage: unknown, messageId: string | undefined): JsonObject {
  if (usage !== undefined) {
    metadata.usage = usage;
    if (messageId !== undefined) metadata.messageId = messageId;
  }
  return metadata;
}

/** Metadata kept: usage with its API message id, requestId, isSidechain, and the tool counts. */
export class ClaudeCodeMetricsParser extends ClaudeCodeTranscriptParser {
  parseMessage(line: JsonObject): NormalizedMessage[] {
    if (line.isMeta === true) return [];
    const timestamp = this.lineTime(line);
    if (!timestamp) return [];
    const type = this.getMessageType(line);
    const message = isObject(line.message) ? line.message : undefined;
    const content = message && message.content != null ? message.content : line.content;
    const uuid = str(line.uuid) ?? '';
    const parentId = str(line.parentUuid);
    const usage = message?.usage;
    const messageId = str(message?.id);
    const blocks = blockList(content);
    const one = (m: NormalizedMessage): NormalizedMessage => {
      if (parentId !== undefined) m.parentId = parentId;
      return m;
    };

    if (type === 'assistant_response' && blocks?.some((b) => b.type === 'tool_use')) {
      const textMeta: JsonObject = {};
      setIfDefined(textMeta, 'requestId', line.requestId);
      setIfDefined(textMeta, 'isSidechain', line.isSidechain);
      const out: NormalizedMessage[] = [
        one({ id: uuid, timestamp, type, content: textOfBlocks(blocks), metadata: withUsage(textMeta, usage, messageId) }),
      ];
      for (const b of blocks) {
        if (b.type !== 'tool_use') continue;
        out.push({
          id: uuid,
          timestamp,
          type: 'tool_use',
          content: toolUseContent(b),
          metadata: { hasToolUses: true, toolCount: 1 },
          parentId: uuid,
        });
      }
      return out;
    }

    if (type === 'user_input' && blocks?.some((b) => b.type === 'tool_result')) {
      const out: NormalizedMessage[] = [];
      for (const b of blocks) {
        if (b.type !== 'tool_result') continue;
        const metadata: JsonObject = {};
        setIfDefined(metadata, 'isSidechain', line.isSidechain);
        const m: NormalizedMessage = {
          id: uuid,
          timestamp,
          type: 'tool_result',
          content: toolResultContent(b as ContentBlock),
          metadata: withUsage(metadata, usage, messageId),
        };
        const linked = str(b.tool_use_id);
        if (linked !== undefined) m.linkedTo = linked;
        out.push(one(m));
      }
      return out;
    }

    const body = typeof content === 'string' ? content : blocks ? structured(blocks) : '';
    const uses = typeof body === 'string' ? 0 : body.toolUses.length;
    const metadata: JsonObject = { hasToolUses: uses > 0, toolCount: uses };
    setIfDefined(metadata, 'requestId', line.requestId);
    setIfDefined(metadata, 'isSidechain', line.isSidechain);
    return [one({ id: uuid, timestamp, type, content: body, metadata: withUsage(metadata, usage, messageId) })];
  }
}
