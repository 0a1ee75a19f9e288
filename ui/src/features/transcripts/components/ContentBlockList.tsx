import { useState } from 'react';
import type { DisplayBlock } from '../model/display';
import { SAFE_IMAGE } from '../model/sanitize';
import { asText } from '../model/timelineProcessor';
import { isObject } from '../../../lib/transcript/types';
import { claudeMdMentions, jsonText, previewToolResult, toolSummary } from '../model/viewRules';
import { Icon } from './icons';
import { MarkdownText } from './MarkdownText';
import { scrollRegion } from '../../../lib/scrollRegion';
import { localeTime } from '../../../lib/localeFormat';

const startsOpen = (b: DisplayBlock) => b.metadata?.collapsed === false;

function CodeBlock({ block }: { block: DisplayBlock }) {
  const text = typeof block.content === 'string' ? block.content : jsonText(block.content);
  const lang = block.metadata?.language ?? 'text';
  if (lang === 'bash' || lang === 'sh')
    return <div {...scrollRegion('Command')} className="rounded bg-base-200 px-2 py-1 font-mono text-sm text-primary whitespace-nowrap overflow-x-auto">{text}</div>;
  if (lang === 'text' || lang === 'output')
    return <pre {...scrollRegion('Output')} className="max-h-64 overflow-auto whitespace-pre-wrap break-words font-mono text-xs opacity-80">{text}</pre>;
  return <pre {...scrollRegion('Code')} className="max-h-64 overflow-auto font-mono text-sm">{text}</pre>;
}

function ImageBlock({ block }: { block: DisplayBlock }) {
  const src = typeof block.content === 'string' && SAFE_IMAGE.test(block.content) ? block.content : undefined;
  const format = (block.metadata?.format ?? 'png').toUpperCase();
  const open = () => {
    // A new window of our own holding only the picture; never a navigation to the data URL.
    const w = window.open('', '_blank');
    if (!w || !src) return;
    const img = w.document.createElement('img');
    img.src = src;
    w.document.body.appendChild(img);
  };
  return (
    <div className="rounded bg-base-200 p-2">
      <div className="mb-1 flex items-center gap-1 text-sm font-medium">
        <Icon name="image" /> Image
      </div>
      {src && <img src={src} alt="Transcript image" className="max-h-64 cursor-pointer" onClick={open} />}
      <div className="mt-1 text-xs opacity-70">Click to view full size • {format}</div>
    </div>
  );
}

function JsonBlock({ block }: { block: DisplayBlock }) {
  const [open, setOpen] = useState(startsOpen(block));
  return (
    <div>
      <button type="button" className="btn btn-ghost btn-xs" onClick={() => setOpen(!open)}>
        {open ? '▲ Collapse JSON' : '▼ Expand JSON'}
      </button>
      {open && <pre {...scrollRegion('JSON')} className="mt-1 max-h-64 overflow-auto rounded bg-base-200 p-2 text-xs">{jsonText(block.content)}</pre>}
    </div>
  );
}

function ToolUseBlock({ block }: { block: DisplayBlock }) {
  const [open, setOpen] = useState(startsOpen(block));
  const c = isObject(block.content) ? block.content : {};
  const name = asText(c.name ?? 'unknown');
  const summary = toolSummary(name, c.input);
  return (
    <div>
      <div className="flex items-center gap-2">
        <span className="font-medium">{name}</span>
        {c.input !== undefined && (
          <button type="button" className="btn btn-ghost btn-xs" title="Toggle input" aria-label="Toggle input" aria-expanded={open} onClick={() => setOpen(!open)}>
            {open ? '▲' : '▼'}
          </button>
        )}
      </div>
      {summary !== undefined && (
        <div {...scrollRegion(`${name} input`)} className="mt-1 overflow-x-auto whitespace-nowrap rounded bg-base-200 px-2 py-1 font-mono text-xs text-primary">{summary}</div>
      )}
      {open && <pre {...scrollRegion(`${name} input in full`)} className="mt-1 max-h-32 overflow-auto rounded bg-base-200 p-2 text-xs">{jsonText(c.input)}</pre>}
    </div>
  );
}

function ResultText({ text }: { text: string }) {
  const mentions = claudeMdMentions(text);
  if (!mentions.length) return <pre className="whitespace-pre-wrap break-all text-xs">{text}</pre>;
  return (
    <div>
      <div className="alert alert-warning mb-1 py-1 text-xs">
        Found {mentions.length} CLAUDE.md file{mentions.length > 1 ? 's' : ''}
      </div>
      <div className="font-mono text-xs">
        {text.split('\n').map((line, i) => {
          const hit = /claude\.md/i.test(line);
          return (
            <div key={i} className={hit ? 'border-l-2 border-warning pl-1' : undefined}>
              {hit
                ? line.split(/(claude\.md)/i).map((part, j) => (j % 2 ? <strong key={j}>{part}</strong> : part))
                : line || '\u00a0'}
            </div>
          );
        })}
      </div>
    </div>
  );
}

function ToolResultBlock({ block }: { block: DisplayBlock }) {
  const [open, setOpen] = useState(startsOpen(block));
  const v = block.content;
  let body;
  if (!open) body = <span className="block text-xs opacity-70 wrap-anywhere">{previewToolResult(v)}</span>;
  else if (typeof v === 'string') body = <ResultText text={v} />;
  else if (Array.isArray(v))
    body = (
      <div className="flex flex-col gap-1">
        {v.map((el, i) => (
          <pre key={i} className="whitespace-pre-wrap break-all rounded bg-base-200 p-2 text-xs">
            {typeof el === 'string' ? el : jsonText(el)}
          </pre>
        ))}
      </div>
    );
  else body = <pre {...scrollRegion('Tool output')} className="max-h-48 overflow-auto rounded bg-base-200 p-2 text-xs">{jsonText(v)}</pre>;
  return (
    <div className="flex items-start gap-2">
      <div className="min-w-0 flex-1">{body}</div>
      <button type="button" className="btn btn-ghost btn-xs" title="Toggle result" aria-label="Toggle result" aria-expanded={open} onClick={() => setOpen(!open)}>
        {open ? '▲' : '▼'}
      </button>
    </div>
  );
}

interface Thought {
  subject?: string;
  description?: string;
  timestamp?: string;
}

function ThinkingBlock({ block }: { block: DisplayBlock }) {
  const [open, setOpen] = useState(startsOpen(block));
  if (!Array.isArray(block.content) || block.content.length === 0) return null;
  const thoughts = block.content as Thought[];
  const n = thoughts.length;
  return (
    <div className="border-l-4 border-secondary pl-2">
      <button type="button" className="btn btn-ghost btn-xs gap-1" onClick={() => setOpen(!open)}>
        <Icon name="bulb" className="h-3 w-3" />
        {open ? '▲' : '▼'} Reasoning ({n} thought{n === 1 ? '' : 's'})
      </button>
      {open &&
        thoughts.map((t, i) => (
          <div key={i} className="mt-1 rounded bg-base-200 p-2 text-xs">
            <div className="font-bold text-primary wrap-anywhere">{asText(t?.subject ?? '')}</div>
            <pre className="whitespace-pre-wrap wrap-anywhere">{asText(t?.description ?? '')}</pre>
            {typeof t?.timestamp === 'string' && !Number.isNaN(Date.parse(t.timestamp)) && (
              <div className="opacity-70">{localeTime(new Date(t.timestamp))}</div>
            )}
          </div>
        ))}
    </div>
  );
}

// Named values (a Codex Context card's folder, sandbox, instructions), each
// as written: no markdown, line breaks kept.
function FieldsBlock({ block }: { block: DisplayBlock }) {
  const fields = Array.isArray(block.content) ? (block.content as unknown[]).filter(Array.isArray) : [];
  return (
    <dl className="grid grid-cols-[max-content_minmax(0,1fr)] gap-x-3 gap-y-1 text-sm" data-testid="fields">
      {fields.map((f, i) => (
        <div key={i} className="contents">
          <dt className="font-semibold opacity-70">{asText(f[0] ?? '')}</dt>
          <dd className="whitespace-pre-wrap wrap-anywhere">{asText(f[1] ?? '')}</dd>
        </div>
      ))}
    </dl>
  );
}

function Block({ block }: { block: DisplayBlock }) {
  switch (block.type) {
    case 'text':
      return <MarkdownText content={typeof block.content === 'string' ? block.content : jsonText(block.content)} />;
    case 'code':
      return <CodeBlock block={block} />;
    case 'image':
      return <ImageBlock block={block} />;
    case 'json':
      return <JsonBlock block={block} />;
    case 'tool_use':
      return <ToolUseBlock block={block} />;
    case 'tool_result':
      return <ToolResultBlock block={block} />;
    case 'thinking':
      return <ThinkingBlock block={block} />;
    case 'fields':
      return <FieldsBlock block={block} />;
    default:
      return <div className="text-sm opacity-70">Unknown content type</div>;
  }
}

export function ContentBlockList({ blocks }: { blocks: readonly DisplayBlock[] }) {
  if (!blocks.length) return <div className="text-sm opacity-70">No content</div>;
  return (
    <div className="flex flex-col gap-2">
      {blocks.map((b, i) => (
        <Block key={i} block={b} />
      ))}
    </div>
  );
}
