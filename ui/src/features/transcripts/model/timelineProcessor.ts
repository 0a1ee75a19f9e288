import type {
  AnyMessage,
  DisplayBlock,
  DisplayGroup,
  DisplayItem,
  DisplayMessage,
  DisplayMetadata,
  Timeline,
} from './display';
import { isBlock, isObject, isStructuredContent, type JsonObject } from '../../../lib/transcript/types';

export const COLLAPSED = { collapsed: true } as const;

export function jsonBlock(content: unknown): DisplayBlock {
  return { type: 'json', content, metadata: { ...COLLAPSED } };
}

export function textBlock(content: string): DisplayBlock {
  return { type: 'text', content };
}

/** JSON text that never throws (cyclic or absurdly deep values). */
export const UNPRINTABLE = '[value too deeply nested to show]';

export function safeJson(value: unknown, indent?: number): string {
  try {
    return JSON.stringify(value, null, indent) ?? String(value);
  } catch {
    // String() of a nested list recurses as deep as stringify did.
    return typeof value === 'object' && value !== null ? UNPRINTABLE : String(value);
  }
}

/** A value as text for a header or label; never throws. */
export function asText(value: unknown): string {
  return typeof value === 'string' ? value : safeJson(value);
}

const nonEmptyString = (v: unknown): v is string => typeof v === 'string' && v !== '';

// A header picture only for declared image types: the view puts the URL in
// an <img>, and nothing but data:image/* may reach it.
const IMAGE_MEDIA_TYPE = /^image\/[a-z0-9.+-]+$/i;
const IMAGE_DATA_URL = /^data:(image\/[a-z0-9.+-]+);base64,/i;

export interface ImagePart {
  dataUrl: string;
  format: string;
}

export function extractImageFromPart(part: unknown): ImagePart | undefined {
  if (!isObject(part)) return undefined;
  const source = isObject(part.source) ? part.source : undefined;
  if (source && source.data !== undefined && source.data !== null) {
    const data = asText(source.data);
    const media = typeof source.media_type === 'string' ? source.media_type : 'image/png';
    if (data.startsWith('data:')) {
      const m = IMAGE_DATA_URL.exec(data);
      return m ? { dataUrl: data, format: m[1].split('/')[1] } : undefined;
    }
    if (!IMAGE_MEDIA_TYPE.test(media)) return undefined;
    return { dataUrl: `data:${media};base64,${data}`, format: media.split('/')[1] || 'png' };
  }
  if (typeof part.data === 'string') {
    const m = IMAGE_DATA_URL.exec(part.data);
    if (m) return { dataUrl: part.data, format: m[1].split('/')[1] };
  }
  return undefined;
}

export function extractParts(content: unknown): unknown[] | undefined {
  if (Array.isArray(content)) return content;
  let obj = content;
  if (typeof content === 'string') {
    if (!content.trimStart().startsWith('{')) return undefined;
    try {
      obj = JSON.parse(content);
    } catch {
      return undefined;
    }
  }
  if (!isObject(obj)) return undefined;
  if (Array.isArray(obj.parts)) return obj.parts;
  if (Array.isArray(obj.structured)) return obj.structured;
  return undefined;
}

export function extractTextFromParts(content: unknown): string | undefined {
  const texts = (extractParts(content) ?? [])
    .filter((p) => isBlock(p, 'text') && nonEmptyString(p.text))
    .map((p) => (p as JsonObject).text as string);
  return texts.length ? texts.join(' ') : undefined;
}

export function hasImageContent(content: unknown): boolean {
  return (extractParts(content) ?? []).some((p) => isBlock(p, 'image'));
}

export function parseCommandXml(text: string): { name: string; message?: string; args?: string } | undefined {
  const name = /<command-name>([^<]+)<\/command-name>/.exec(text)?.[1].trim();
  if (!name) return undefined;
  const message = /<command-message>([^<]*)<\/command-message>/.exec(text)?.[1].trim();
  const args = /<command-args>([^<]*)<\/command-args>/.exec(text)?.[1].trim();
  return { name, message: message || undefined, args: args || undefined };
}

const DEFAULT_HEADERS: Record<string, DisplayMetadata> = {
  assistant_response: { icon: 'AST', IconComponent: 'chip', iconColor: 'primary', title: 'Assistant', borderColor: 'primary' },
  tool_result: { icon: 'RESULT', IconComponent: 'check-circle', iconColor: 'secondary', title: 'Tool Result', borderColor: 'secondary' },
  command: { icon: 'CMD', IconComponent: 'terminal', iconColor: 'warning', title: 'Command', borderColor: 'warning' },
  interruption: { icon: 'INT', IconComponent: 'stop-circle', iconColor: 'error', title: 'Interrupted', borderColor: 'error' },
  meta: { icon: 'META', IconComponent: 'info-circle', iconColor: 'accent', title: 'Meta', borderColor: 'accent' },
};
const OTHER_HEADER: DisplayMetadata = {
  icon: 'MSG',
  IconComponent: 'info-circle',
  iconColor: 'muted',
  title: 'Message',
  borderColor: 'neutral',
};

/**
 * The default timeline builder; provider builders override single rules.
 * Pairing takes a tool use with the first later unused result that answers
 * the same non-empty call id; every tool result of a message is shown.
 */
export class TimelineProcessor {
  constructor(readonly name: string) {}

  process(messages: readonly AnyMessage[]): Timeline {
    const items = this.groupMessages(messages.map((m) => this.safeNormalize(m)));
    return {
      items,
      metadata: {
        totalMessages: messages.length,
        groupedPairs: items.filter((i) => i.displayType === 'group').length,
        provider: this.name,
      },
    };
  }

  normalizeMessage(message: AnyMessage): DisplayMessage {
    return {
      id: message.id,
      timestamp: message.timestamp,
      displayType: 'single',
      role: this.getMessageRole(message),
      displayMetadata: this.getDisplayMetadata(message),
      contentBlocks: this.getContentBlocks(message),
      originalMessage: message,
    };
  }

  // One message the rules cannot lay out must not cost the whole timeline.
  private safeNormalize(message: AnyMessage): DisplayMessage {
    try {
      return this.normalizeMessage(message);
    } catch {
      return {
        id: message.id,
        timestamp: message.timestamp,
        displayType: 'single',
        role: 'system',
        displayMetadata: { ...OTHER_HEADER },
        contentBlocks: [textBlock('This message could not be shown.')],
        originalMessage: message,
      };
    }
  }

  /** The call ids a tool-result message answers (non-empty only). */
  resultIds(message: AnyMessage): Set<string> {
    const ids = new Set<string>();
    const add = (v: unknown) => nonEmptyString(v) && ids.add(v);
    add(message.linkedTo);
    add(this.extractToolResultId(message));
    if (isStructuredContent(message.content)) for (const r of message.content.toolResults) add(r.tool_use_id);
    return ids;
  }

  groupMessages(items: DisplayMessage[]): DisplayItem[] {
    // Results by call id, in order, each list read from a moving start, so
    // pairing stays linear in the transcript's length.
    const pending = new Map<string, { at: number; list: number[] }>();
    items.forEach((item, index) => {
      if (item.originalMessage.type !== 'tool_result') return;
      for (const id of this.resultIds(item.originalMessage)) {
        const entry = pending.get(id);
        if (entry) entry.list.push(index);
        else pending.set(id, { at: 0, list: [index] });
      }
    });
    const used = new Set<string>();
    const taken = new Set<number>();
    const out: DisplayItem[] = [];
    items.forEach((item, index) => {
      if (used.has(item.id) || taken.has(index)) return;
      if (item.originalMessage.type === 'tool_use') {
        const callId = this.extractToolUseId(item.originalMessage);
        const entry = nonEmptyString(callId) ? pending.get(callId) : undefined;
        if (entry) {
          const stale = (c: number) => c <= index || taken.has(c) || used.has(items[c].id);
          while (entry.at < entry.list.length && stale(entry.list[entry.at])) entry.at++;
          if (entry.at < entry.list.length) {
            const found = entry.list[entry.at++];
            const result = items[found];
            out.push(this.createToolGroup(item, result));
            used.add(item.id);
            used.add(result.id);
            taken.add(found);
            return;
          }
        }
      }
      out.push(item);
    });
    return out;
  }

  createToolGroup(use: DisplayMessage, result: DisplayMessage): DisplayGroup {
    return { id: `group-${use.id}`, displayType: 'group', timestamp: use.timestamp, messages: [use, result], groupType: 'tool_pair' };
  }

  getMessageRole(message: AnyMessage): DisplayMessage['role'] {
    switch (message.type) {
      case 'user_input':
      case 'command':
      case 'interruption':
        return 'user';
      case 'assistant_response':
        return 'assistant';
      case 'tool_use':
      case 'tool_result':
        return 'tool';
      default:
        return 'system';
    }
  }

  getDisplayMetadata(message: AnyMessage): DisplayMetadata {
    if (message.type === 'user_input') {
      const image = this.hasImageContent(message.content);
      return {
        icon: image ? 'IMG' : 'USR',
        IconComponent: image ? 'photo' : 'person',
        iconColor: 'info',
        title: image ? 'User (with image)' : 'User',
        borderColor: 'info',
      };
    }
    if (message.type === 'tool_use') {
      const summary = message.metadata.intentionSummary;
      return {
        icon: 'TOOL',
        IconComponent: 'wrench',
        iconColor: 'secondary',
        title: nonEmptyString(summary) ? summary : (this.getToolName(message) ?? 'Tool'),
        borderColor: 'secondary',
      };
    }
    return { ...(DEFAULT_HEADERS[message.type] ?? OTHER_HEADER) };
  }

  getContentBlocks(message: AnyMessage): DisplayBlock[] {
    switch (message.type) {
      case 'tool_use':
        return this.getToolUseBlocks(message);
      case 'tool_result':
        return this.getToolResultBlocks(message);
      case 'command':
        return this.getCommandBlocks(message);
      case 'interruption':
        return this.getInterruptionBlocks(message);
      case 'user_input':
      case 'assistant_response':
        return this.getConversationBlocks(message);
      default:
        return this.getGenericBlocks(message);
    }
  }

  getToolUseBlocks(message: AnyMessage): DisplayBlock[] {
    const c = message.content;
    if (isStructuredContent(c) && c.toolUses.length) {
      const u = c.toolUses[0];
      const name = asText(u.name);
      return [{ type: 'tool_use', content: { name, input: u.input }, metadata: { toolName: name, ...COLLAPSED } }];
    }
    const name = this.getToolName(message) ?? 'unknown';
    const input = isObject(c) && c.input !== undefined ? c.input : c;
    return [{ type: 'tool_use', content: { name, input }, metadata: { toolName: name, ...COLLAPSED } }];
  }

  getToolResultBlocks(message: AnyMessage): DisplayBlock[] {
    const c = message.content;
    if (isStructuredContent(c) && c.toolResults.length) {
      return c.toolResults.map((r) => {
        const metadata = { ...COLLAPSED } as DisplayBlock['metadata'] & object;
        if (r.tool_use_id !== undefined) metadata.toolUseId = asText(r.tool_use_id);
        return { type: 'tool_result', content: r.content, metadata };
      });
    }
    const content = isObject(c) && c.content !== undefined ? c.content : c;
    const id = message.linkedTo ?? (isObject(c) ? c.tool_use_id : undefined);
    const metadata = { ...COLLAPSED } as DisplayBlock['metadata'] & object;
    if (id !== undefined) metadata.toolUseId = asText(id);
    return [{ type: 'tool_result', content, metadata }];
  }

  private textOf(content: unknown): string {
    return this.extractTextFromParts(content) ?? (typeof content === 'string' ? content : safeJson(content));
  }

  getCommandBlocks(message: AnyMessage): DisplayBlock[] {
    const text = this.textOf(message.content);
    const cmd = this.parseCommandXml(text);
    if (!cmd) return [{ type: 'code', content: text, metadata: { language: 'bash' } }];
    const blocks: DisplayBlock[] = [textBlock(`**Command:** \`${cmd.name}\``)];
    if (cmd.message) blocks.push(textBlock(cmd.message));
    if (cmd.args) blocks.push({ type: 'code', content: cmd.args, metadata: { language: 'text' } });
    return blocks;
  }

  getInterruptionBlocks(message: AnyMessage): DisplayBlock[] {
    return [textBlock(this.textOf(message.content))];
  }

  getConversationBlocks(message: AnyMessage): DisplayBlock[] {
    const c = message.content;
    const parts = this.extractParts(c);
    if (parts) {
      const blocks: DisplayBlock[] = [];
      for (const p of parts) {
        if (isBlock(p, 'text') && nonEmptyString(p.text)) blocks.push(textBlock(p.text));
        else if (isBlock(p, 'image')) {
          const img = this.extractImageFromPart(p);
          if (img) blocks.push({ type: 'image', content: img.dataUrl, metadata: { format: img.format } });
        }
      }
      return blocks;
    }
    if (typeof c === 'string') return [textBlock(c)];
    if (isObject(c) && 'text' in c) {
      if (nonEmptyString(c.text)) return [textBlock(c.text)];
      return 'structured' in c ? [] : [jsonBlock(c)];
    }
    return [jsonBlock(c)];
  }

  getGenericBlocks(message: AnyMessage): DisplayBlock[] {
    return [jsonBlock(message.content)];
  }

  getToolName(message: AnyMessage): string | undefined {
    const c = message.content;
    if (isStructuredContent(c) && c.toolUses.length && c.toolUses[0].name !== undefined) return asText(c.toolUses[0].name);
    return isObject(c) && nonEmptyString(c.name) ? c.name : undefined;
  }

  extractToolUseId(message: AnyMessage): string | undefined {
    const c = message.content;
    if (isStructuredContent(c) && c.toolUses.length && nonEmptyString(c.toolUses[0].id)) return c.toolUses[0].id;
    if (isObject(c) && nonEmptyString(c.id)) return c.id;
    if (nonEmptyString(message.metadata.toolUseId)) return message.metadata.toolUseId;
    const at = message.id.indexOf('-tool-');
    return at >= 0 ? message.id.slice(at + 6) || undefined : undefined;
  }

  extractToolResultId(message: AnyMessage): string | undefined {
    const c = message.content;
    if (isStructuredContent(c) && c.toolResults.length && nonEmptyString(c.toolResults[0].tool_use_id))
      return c.toolResults[0].tool_use_id;
    if (nonEmptyString(message.linkedTo)) return message.linkedTo;
    return isObject(c) && nonEmptyString(c.tool_use_id) ? c.tool_use_id : undefined;
  }

  hasImageContent(content: unknown): boolean {
    return hasImageContent(content);
  }
  extractParts(content: unknown): unknown[] | undefined {
    return extractParts(content);
  }
  extractTextFromParts(content: unknown): string | undefined {
    return extractTextFromParts(content);
  }
  extractImageFromPart(part: unknown): ImagePart | undefined {
    return extractImageFromPart(part);
  }
  parseCommandXml(text: string) {
    return parseCommandXml(text);
  }
}
