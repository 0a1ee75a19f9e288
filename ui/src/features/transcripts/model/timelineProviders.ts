import { PROVIDER_ALIASES, type ProviderId } from '../../../lib/providers';
import type { AnyMessage, DisplayBlock, DisplayField, DisplayMessage, DisplayMetadata } from './display';
import { asText, COLLAPSED, jsonBlock, safeJson, textBlock, TimelineProcessor } from './timelineProcessor';
import { isBlock, isObject, type ContentBlock, type JsonObject, type MessageType } from '../../../lib/transcript/types';
import { addedContextOf, isAddedContextRecord, type AddedContextBlock } from '../../../lib/transcript/parsers/codex';

const nonEmpty = (v: unknown): boolean =>
  v !== undefined && v !== null && v !== '' && !(Array.isArray(v) && v.length === 0) && !(isObject(v) && Object.keys(v).length === 0);

export class ClaudeCodeTimelineProcessor extends TimelineProcessor {
  constructor() {
    super('claude-code');
  }

  blockList(message: AnyMessage): ContentBlock[] | undefined {
    const c = message.content as unknown;
    const candidates = [c, isObject(c) ? c.structured : undefined, isObject(c) ? c.content : undefined];
    if (isObject(c) && isObject(c.message)) candidates.push(c.message.content);
    const list = candidates.find(Array.isArray) as unknown[] | undefined;
    return list?.filter((b): b is ContentBlock => isObject(b));
  }

  getToolName(message: AnyMessage): string | undefined {
    const c = message.content;
    if (isObject(c) && typeof c.name === 'string' && c.name) return c.name;
    const use = this.blockList(message)?.find((b) => b.type === 'tool_use');
    if (use && typeof use.name === 'string') return use.name;
    return super.getToolName(message);
  }

  extractToolUseId(message: AnyMessage): string | undefined {
    const id = this.blockList(message)?.find((b) => b.type === 'tool_use')?.id;
    return typeof id === 'string' && id ? id : super.extractToolUseId(message);
  }

  extractToolResultId(message: AnyMessage): string | undefined {
    const id = this.blockList(message)?.find((b) => b.type === 'tool_result')?.tool_use_id;
    return typeof id === 'string' && id ? id : super.extractToolResultId(message);
  }

  getDisplayMetadata(message: AnyMessage): DisplayMetadata {
    if (message.type === 'tool_use') {
      const tool = this.getToolName(message);
      if (tool === 'ExitPlanMode')
        return { icon: 'PLN', IconComponent: 'map', iconColor: 'accent', title: 'Exit Plan Mode', borderColor: 'accent', badge: { text: 'PLANNING', color: 'accent' } };
      if (tool === 'TodoWrite')
        return { icon: 'TODO', IconComponent: 'list', iconColor: 'accent', title: 'Todo Tracking', borderColor: 'accent', badge: { text: 'TRACKING', color: 'accent' } };
    }
    if (message.type === 'assistant_response' && this.blockList(message)?.some((b) => b.type === 'thinking'))
      return {
        icon: 'THK',
        IconComponent: 'bulb',
        iconColor: 'secondary',
        title: 'Assistant (with reasoning)',
        borderColor: 'primary',
        badge: { text: 'THINKING', color: 'secondary' },
      };
    return super.getDisplayMetadata(message);
  }

  getContentBlocks(message: AnyMessage): DisplayBlock[] {
    if (message.type === 'user_input' || message.type === 'assistant_response') {
      const blocks = this.claudeConversationBlocks(message);
      return blocks.length ? blocks : this.getConversationBlocks(message);
    }
    return super.getContentBlocks(message);
  }

  private claudeConversationBlocks(message: AnyMessage): DisplayBlock[] {
    const out: DisplayBlock[] = [];
    for (const b of this.blockList(message) ?? []) {
      if (b.type === 'text' && typeof b.text === 'string' && b.text) out.push(textBlock(b.text));
      else if (b.type === 'thinking') {
        if (typeof b.thinking === 'string' && b.thinking) out.push(textBlock(`_Reasoning: ${b.thinking}_`));
        else if (b.signature) out.push(textBlock('_[Encrypted reasoning - not displayed]_'));
      } else if (b.type === 'image' && b.source) {
        const img = this.extractImageFromPart(b);
        if (img) out.push({ type: 'image', content: img.dataUrl, metadata: { format: img.format } });
      } else if (b.type === 'tool_use' && b.name !== undefined && b.input !== undefined) {
        out.push({ type: 'tool_use', content: { name: asText(b.name), input: b.input }, metadata: { ...COLLAPSED } });
      } else if (b.type === 'tool_result' && b.content !== undefined) {
        out.push({ type: 'tool_result', content: b.content, metadata: { ...COLLAPSED } });
      } else out.push(jsonBlock(b));
    }
    return out;
  }
}

// What the environment block's entries are called on a Context card.
const ENVIRONMENT_LABELS: Record<string, string> = {
  cwd: 'Folder',
  approval_policy: 'Approval policy',
  sandbox_mode: 'Sandbox',
  network_access: 'Network access',
  writable_roots: 'Writable folders',
  shell: 'Shell',
};

const labelOf = (tag: string) => ENVIRONMENT_LABELS[tag] ?? (tag.charAt(0).toUpperCase() + tag.slice(1)).replace(/_/g, ' ');

// One entry of the environment block: <name>value</name>, a list of such
// entries inside it (writable roots) read as their values joined.
const ENTRY = /<([a-z][a-z0-9_]*)>([\s\S]*?)<\/\1>/g;

const MAX_ENVIRONMENT = 16 * 1024;

function entryValue(body: string): string {
  const inner = [...body.matchAll(ENTRY)].map((m) => m[2].trim());
  return inner.length ? inner.join(', ') : body.trim();
}

/** A Context card's blocks: the environment as named values, the instructions as their text. */
export function contextCardBlocks(blocks: readonly AddedContextBlock[]): DisplayBlock[] {
  return blocks.map((b) => {
    if (b.tag === 'user_instructions') return { type: 'fields', content: [['Instructions', b.body.trim()]] satisfies DisplayField[] };
    // The entry pattern rescans an unclosed tag: a block past any real size stays text.
    const fields: DisplayField[] =
      b.body.length > MAX_ENVIRONMENT ? [] : [...b.body.matchAll(ENTRY)].map((m) => [labelOf(m[1]), entryValue(m[2])]);
    return { type: 'fields', content: fields.length ? fields : ([['Environment', b.body.trim()]] satisfies DisplayField[]) };
  });
}

/** The record of a Codex line (the parser keeps lines whole). */
function payloadOf(content: unknown): JsonObject {
  if (isObject(content) && nonEmpty(content.payload) && isObject(content.payload)) return content.payload;
  return isObject(content) ? content : {};
}

function codexDisplayType(kind: string, p: JsonObject): MessageType {
  if (isAddedContextRecord(p)) return 'meta';
  switch (kind) {
    case 'user_message':
      return 'user_input';
    case 'turn_aborted':
      return 'interruption';
    case 'reasoning':
      return 'assistant_response';
    case 'function_call':
      return 'tool_use';
    case 'function_call_output':
      return 'tool_result';
    case 'message':
      return p.role === 'user' ? 'user_input' : p.role === 'assistant' ? 'assistant_response' : 'meta';
    default:
      return 'meta';
  }
}

export class CodexTimelineProcessor extends TimelineProcessor {
  constructor() {
    super('codex');
  }

  normalizeMessage(message: AnyMessage): DisplayMessage {
    const p = payloadOf(message.content);
    const kind = typeof p.type === 'string' && p.type ? p.type : message.type;
    return super.normalizeMessage({ ...message, type: codexDisplayType(kind, p), content: p });
  }

  getDisplayMetadata(message: AnyMessage): DisplayMetadata {
    const p = payloadOf(message.content);
    if (isAddedContextRecord(p))
      return { icon: 'CTX', IconComponent: 'cog', iconColor: 'muted', title: 'Context', borderColor: 'neutral' };
    switch (p.type) {
      case 'token_count': {
        const total = isObject(p.info) && isObject(p.info.total_token_usage) ? p.info.total_token_usage : undefined;
        const text = total ? `${asText(total.input_tokens)}↓ ${asText(total.output_tokens)}↑` : 'TOKENS';
        return { icon: 'TOK', IconComponent: 'hash', iconColor: 'accent', title: 'Token Usage', borderColor: 'accent', badge: { text, color: 'info' } };
      }
      case 'user_message':
        return { icon: 'USR', IconComponent: 'person', iconColor: 'info', title: 'User', borderColor: 'info' };
      case 'turn_aborted':
        return {
          icon: 'INT',
          IconComponent: 'stop-circle',
          iconColor: 'error',
          title: 'Interrupted',
          borderColor: 'error',
          badge: { text: typeof p.reason === 'string' && p.reason ? p.reason.toUpperCase() : 'ABORTED', color: 'error' },
        };
      case 'reasoning': {
        const h: DisplayMetadata = { icon: 'THK', IconComponent: 'bulb', iconColor: 'secondary', title: 'Reasoning', borderColor: 'secondary' };
        if (nonEmpty(p.summary)) h.badge = { text: 'SUMMARY', color: 'secondary' };
        return h;
      }
      case 'session_meta':
        return {
          icon: 'META',
          IconComponent: 'info-circle',
          iconColor: 'accent',
          title: 'Session Info',
          borderColor: 'accent',
          badge: { text: typeof p.originator === 'string' && p.originator ? p.originator : 'CODEX', color: 'accent' },
        };
      case 'turn_context':
        return {
          icon: 'CTX',
          IconComponent: 'cog',
          iconColor: 'muted',
          title: 'Turn Context',
          borderColor: 'neutral',
          badge: { text: typeof p.model === 'string' && p.model ? p.model : 'CONTEXT', color: 'neutral' },
        };
      default:
        return super.getDisplayMetadata(message);
    }
  }

  getContentBlocks(message: AnyMessage): DisplayBlock[] {
    const p = payloadOf(message.content);
    const context = addedContextOf(p);
    if (context) return contextCardBlocks(context);
    switch (p.type) {
      case 'token_count': {
        const usage: JsonObject = {};
        if (p.info !== undefined) usage.token_usage = p.info;
        if (p.rate_limits !== undefined) usage.rate_limits = p.rate_limits;
        return [jsonBlock(usage)];
      }
      case 'user_message':
        return [textBlock(typeof p.message === 'string' ? p.message : '')];
      case 'turn_aborted':
        return [textBlock(`Turn aborted: ${typeof p.reason === 'string' && p.reason ? p.reason : 'unknown reason'}`)];
      case 'reasoning': {
        const out = (Array.isArray(p.summary) ? p.summary : [])
          .filter((s) => isBlock(s, 'summary_text') && typeof s.text === 'string' && s.text)
          .map((s) => textBlock((s as JsonObject).text as string));
        if (!out.length && p.encrypted_content) out.push(textBlock('_[Encrypted reasoning content not displayed]_'));
        return out.length ? out : [jsonBlock(p)];
      }
      case 'function_call': {
        const name = typeof p.name === 'string' && p.name ? p.name : 'unknown';
        let input: unknown = {};
        if (typeof p.arguments === 'string') {
          try {
            input = JSON.parse(p.arguments);
          } catch {
            input = {};
          }
        } else if (isObject(p.arguments)) input = p.arguments;
        return [{ type: 'tool_use', content: { name, input }, metadata: { toolName: name, ...COLLAPSED } }];
      }
      case 'function_call_output': {
        const metadata: DisplayBlock['metadata'] = { ...COLLAPSED };
        if (p.call_id !== undefined) metadata.toolUseId = asText(p.call_id);
        return [{ type: 'tool_result', content: p.output ?? '', metadata }];
      }
      case 'session_meta':
      case 'turn_context':
        return [jsonBlock(p)];
      case 'message': {
        const out: DisplayBlock[] = [];
        if (Array.isArray(p.content)) {
          for (const item of p.content) {
            if (isObject(item) && ['input_text', 'text', 'output_text'].includes(item.type as string)) {
              const t = typeof item.text === 'string' ? item.text : typeof item.content === 'string' ? item.content : '';
              out.push(textBlock(t));
            } else out.push(jsonBlock(item));
          }
        } else if (typeof p.content === 'string' && p.content) out.push(textBlock(p.content));
        return out.length ? out : [jsonBlock(p)];
      }
      default:
        return [jsonBlock(p)];
    }
  }

  extractToolUseId(message: AnyMessage): string | undefined {
    const id = payloadOf(message.content).call_id;
    return typeof id === 'string' && id ? id : super.extractToolUseId(message);
  }

  extractToolResultId(message: AnyMessage): string | undefined {
    const id = payloadOf(message.content).call_id;
    return typeof id === 'string' && id ? id : super.extractToolResultId(message);
  }

  getToolName(message: AnyMessage): string | undefined {
    const name = payloadOf(message.content).name;
    return typeof name === 'string' && name ? name : super.getToolName(message);
  }
}

export class GeminiTimelineProcessor extends TimelineProcessor {
  constructor() {
    super('gemini-code');
  }

  private thoughts(message: AnyMessage): unknown[] | undefined {
    const t = message.metadata.thoughts;
    return message.type === 'assistant_response' && Array.isArray(t) ? t : undefined;
  }

  getDisplayMetadata(message: AnyMessage): DisplayMetadata {
    const thoughts = this.thoughts(message);
    const header = super.getDisplayMetadata(message);
    if (!thoughts) return header;
    const n = thoughts.length;
    const h: DisplayMetadata = { ...header, title: 'Gemini', IconComponent: 'chip' };
    if (n > 0) h.badge = { text: `${n} thought${n === 1 ? '' : 's'}`, color: 'primary' };
    return h;
  }

  getConversationBlocks(message: AnyMessage): DisplayBlock[] {
    const out: DisplayBlock[] = [];
    const thoughts = this.thoughts(message);
    if (thoughts?.length) out.push({ type: 'thinking', content: thoughts, metadata: { ...COLLAPSED, thoughtCount: thoughts.length } });
    const c = message.content as unknown;
    let text = '';
    if (typeof c === 'string') text = c;
    else if (isObject(c) && typeof c.text === 'string') text = c.text;
    else if (isObject(c) && Array.isArray(c.parts))
      text = c.parts
        .filter((p) => isBlock(p, 'text') && typeof p.text === 'string')
        .map((p) => (p as JsonObject).text as string)
        .join('\n');
    if (text) out.push(textBlock(text));
    return out;
  }

  extractToolUseId(message: AnyMessage): string | undefined {
    // The Gemini source gives a tool call its call id as line id.
    return message.type === 'tool_use' && message.id ? message.id : super.extractToolUseId(message);
  }

  extractToolResultId(message: AnyMessage): string | undefined {
    return message.linkedTo || super.extractToolResultId(message);
  }
}

const firstNonEmpty = (c: JsonObject, keys: string[]): unknown => {
  for (const k of keys) if (nonEmpty(c[k])) return c[k];
  return undefined;
};

function titleCase(kind: string): string {
  return kind
    .split(/[-_]/)
    .filter(Boolean)
    .map((w) => w[0].toUpperCase() + w.slice(1))
    .join(' ');
}

export class GenericTimelineProcessor extends TimelineProcessor {
  constructor() {
    super('generic');
  }

  private obj(message: AnyMessage): JsonObject {
    return isObject(message.content) ? (message.content as JsonObject) : {};
  }

  getMessageRole(message: AnyMessage): DisplayMessage['role'] {
    const c = this.obj(message);
    const r = c.role ?? c.type;
    if (r === 'user' || r === 'assistant' || r === 'system') return r;
    if (firstNonEmpty(c, ['tool', 'function', 'name']) !== undefined) return 'tool';
    return super.getMessageRole(message);
  }

  getDisplayMetadata(message: AnyMessage): DisplayMetadata {
    const c = this.obj(message);
    const tool = firstNonEmpty(c, ['tool', 'function', 'name']);
    if (tool !== undefined)
      return { icon: 'TOOL', title: typeof tool === 'string' ? tool : safeJson(tool), borderColor: 'secondary', badge: { text: 'UNKNOWN', color: 'warning' } };
    const kind = c.type ?? message.type;
    if (typeof kind === 'string' && kind && kind !== 'meta')
      return { icon: 'MSG', title: titleCase(kind), borderColor: 'neutral', badge: { text: kind.toUpperCase(), color: 'neutral' } };
    return super.getDisplayMetadata(message);
  }

  getContentBlocks(message: AnyMessage): DisplayBlock[] {
    const raw = message.content as unknown;
    const c = this.obj(message);
    let text: string | undefined;
    if (typeof raw === 'string') text = raw;
    else for (const k of ['text', 'message', 'content']) if (text === undefined && typeof c[k] === 'string') text = c[k] as string;
    if (text !== undefined) {
      if (text) return [textBlock(text)];
    } else {
      const tool = firstNonEmpty(c, ['tool', 'function', 'name']);
      const input = firstNonEmpty(c, ['input', 'arguments', 'params']);
      if (tool !== undefined && input !== undefined)
        return [{ type: 'tool_use', content: { name: typeof tool === 'string' ? tool : 'unknown', input }, metadata: { ...COLLAPSED } }];
      const output = firstNonEmpty(c, ['output', 'result', 'response']);
      if (output !== undefined) return [{ type: 'tool_result', content: output, metadata: { ...COLLAPSED } }];
    }
    return super.getContentBlocks(message);
  }
}

// Copilot and OpenCode need no rule of their own.
const TIMELINE_PROCESSORS: Record<ProviderId, () => TimelineProcessor> = {
  'claude-code': () => new ClaudeCodeTimelineProcessor(),
  'github-copilot': () => new TimelineProcessor('github-copilot'),
  codex: () => new CodexTimelineProcessor(),
  opencode: () => new TimelineProcessor('opencode'),
  'gemini-code': () => new GeminiTimelineProcessor(),
};

// Exact ids and the aliases, as for the parsers; anything else gets the
// generic builder rather than a guess at another provider's.
export class TimelineProcessorRegistry {
  readonly processors = new Map<string, TimelineProcessor>();
  readonly defaultProcessor = new GenericTimelineProcessor();

  constructor() {
    for (const make of Object.values(TIMELINE_PROCESSORS)) this.register(make());
    this.register(this.defaultProcessor);
  }

  register(processor: TimelineProcessor): void {
    this.processors.set(processor.name, processor);
  }

  private key(name: string): string {
    const k = name.trim().toLowerCase();
    return Object.hasOwn(PROVIDER_ALIASES, k) ? PROVIDER_ALIASES[k] : k;
  }

  getProcessor(name: string): TimelineProcessor {
    return this.processors.get(this.key(name)) ?? this.defaultProcessor;
  }

  hasProcessor(name: string): boolean {
    return this.processors.has(name.trim().toLowerCase());
  }
}

export const timelineRegistry = new TimelineProcessorRegistry();
