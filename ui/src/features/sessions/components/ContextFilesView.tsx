import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { CenteredSpinner } from '../../../components/Spinner';
import { useContextFiles } from '../api/sessionDetail';
import { loadHighlighter } from '../model/codeHighlight';
import { contextFileUsage, previewLines, type ContextFileRecord, type FileUsage } from '../model/contextUsage';
import { formatTabSize } from '../model/format';
import { SIcon } from './icons';
import { EmptyTab, FileCardHeader, FileListBar, InfoNotice, useExpandedSet } from './FileListParts';
import { LoadFailed } from './LoadFailed';
import type { PrismCore as Prism } from '../../../lib/prism';
import { scrollRegion } from '../../../lib/scrollRegion';

type Token = import('prismjs').Token;

const TOKEN_CLASS: Record<string, string> = {
  title: 'font-bold text-primary',
  bold: 'font-bold',
  italic: 'italic',
  list: 'text-secondary',
  code: 'text-accent',
  'code-snippet': 'text-accent',
  url: 'text-info',
  blockquote: 'opacity-70',
  punctuation: 'opacity-70',
};

const MAX_DEPTH = 8;

// Tokens as elements, never as HTML text.
function renderTokens(stream: Array<string | Token> | string | Token, depth = 0): ReactNode {
  if (typeof stream === 'string') return stream;
  if (!Array.isArray(stream)) stream = [stream];
  return stream.map((t, i) => {
    if (typeof t === 'string') return t;
    const inner = depth >= MAX_DEPTH ? String(t.content) : renderTokens(t.content as Array<string | Token>, depth + 1);
    return (
      <span key={i} className={TOKEN_CLASS[t.type] ?? ''}>
        {inner}
      </span>
    );
  });
}

// The preview's line kinds as elements; anything else is a paragraph.
const PREVIEW_LINE: Record<string, { tag: 'h1' | 'h2' | 'h3' | 'li'; cls: string } | undefined> = {
  h1: { tag: 'h1', cls: 'text-xl font-bold' },
  h2: { tag: 'h2', cls: 'text-lg font-bold' },
  h3: { tag: 'h3', cls: 'font-semibold' },
  li: { tag: 'li', cls: 'ml-4' },
};

function Preview({ content }: { content: string }) {
  return (
    <div className="p-3 text-sm">
      {previewLines(content).map((l, i) => {
        if (l.kind === 'gap') return <div key={i} className="h-2" />;
        const look = PREVIEW_LINE[l.kind];
        if (!look) return <p key={i}>{l.text}</p>;
        const Tag = look.tag;
        return (
          <Tag key={i} className={look.cls}>
            {l.text}
          </Tag>
        );
      })}
    </div>
  );
}

function ContextFileCard({ file, usage, expanded, onToggle }: { file: ContextFileRecord; usage?: FileUsage; expanded: boolean; onToggle: () => void }) {
  const [mode, setMode] = useState<'raw' | 'preview'>('raw');
  const [prism, setPrism] = useState<Prism | null>(null);
  const [tried, setTried] = useState(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  // Loaded the first time the card opens, once; a card gone by then takes nothing.
  useEffect(() => {
    if (!expanded || tried) return;
    setTried(true);
    void loadHighlighter('markdown').then((p) => {
      if (!mounted.current) return;
      if (!p) return console.error('Failed to load syntax highlighter');
      setPrism(p);
    });
  }, [expanded, tried]);
  const used = !!usage && usage.toolCalls + usage.messages > 0;
  const lineCount = useMemo(() => file.content.split('\n').length, [file.content]);
  const highlighted = useMemo(() => {
    const grammar = prism?.languages.markdown;
    if (!prism || !grammar || !expanded || mode !== 'raw') return null;
    return renderTokens(prism.tokenize(file.content, grammar));
  }, [prism, expanded, mode, file.content]);
  return (
    <div className={`card border border-base-300 ${used ? 'bg-secondary/10' : 'bg-base-100'}`} data-testid="context-file">
      <FileCardHeader path={file.relativePath} expanded={expanded} onToggle={onToggle}>
        {usage && usage.toolCalls > 0 && (
          <span className="badge badge-secondary badge-sm">
            {usage.toolCalls} Tool Call{usage.toolCalls === 1 ? '' : 's'}
          </span>
        )}
        {usage && usage.messages > 0 && (
          <span className="badge badge-secondary badge-sm">
            {usage.messages} Message{usage.messages === 1 ? '' : 's'}
          </span>
        )}
        <span className="text-xs opacity-70">{formatTabSize(file.size)}</span>
      </FileCardHeader>
      {expanded && (
        <div className="border-t border-base-300 p-2">
          <div className="mb-2 flex gap-1">
            {(['raw', 'preview'] as const).map((m) => (
              <button
                key={m}
                type="button"
                className={`btn btn-xs ${mode === m ? 'btn-primary' : ''}`}
                onClick={(e) => {
                  e.stopPropagation();
                  setMode(m);
                }}
              >
                {m === 'raw' ? 'Raw' : 'Preview'}
              </button>
            ))}
          </div>
          <div {...scrollRegion(`Content of ${file.relativePath}`)} className="max-h-[600px] overflow-auto rounded-md bg-base-200">
            {mode === 'raw' ? (
              highlighted ? (
                <div className="flex font-mono text-xs leading-5">
                  <pre className="select-none px-2 text-right opacity-70">{Array.from({ length: lineCount }, (_, i) => i + 1).join('\n')}</pre>
                  <pre className="flex-1 whitespace-pre px-2">{highlighted}</pre>
                </div>
              ) : (
                <pre className="whitespace-pre-wrap p-2 text-xs">{file.content}</pre>
              )
            ) : (
              <Preview content={file.content} />
            )}
          </div>
        </div>
      )}
    </div>
  );
}

export function ContextFilesView({ session, transcript }: { session: { sessionId: string; cwd: string }; transcript?: string }) {
  const q = useContextFiles(session.sessionId, session.cwd);
  const open = useExpandedSet();
  const files = useMemo(() => q.data ?? [], [q.data]);
  const usage = useMemo(() => contextFileUsage(transcript, files), [transcript, files]);
  if (q.isLoading) return <CenteredSpinner />;
  if (q.error) return <LoadFailed title="Failed to load context files" error={q.error} />;
  if (files.length === 0)
    return <EmptyTab title="No context files found">Looking for CLAUDE.md, AGENTS.md, or GEMINI.md files in this project</EmptyTab>;
  const total = files.reduce((n, f) => n + f.size, 0);
  return (
    <div className="space-y-3" data-testid="context-view">
      <InfoNotice title="Context Files Detected">
        These files provide instructions and context for AI coding agents. Files in .gitignore are automatically excluded.
        <br />
        A file is marked as used when a tool call or a message of this session names it. An assistant that reads these files by itself
        when it starts does not say so: a file that is not marked may still have been read.
      </InfoNotice>
      <FileListBar
        count={files.length}
        noun="found"
        onExpandAll={() => open.expandAll(files.map((f) => f.filePath))}
        onCollapseAll={open.collapseAll}
        badges={
          <span className="badge gap-1">
            <SIcon name="document" className="h-3 w-3" />
            {formatTabSize(total)}
          </span>
        }
      />
      {files.map((f) => (
        <ContextFileCard
          key={f.filePath}
          file={f}
          usage={usage.get(f.relativePath)}
          expanded={open.expanded.has(f.filePath)}
          onToggle={() => open.toggle(f.filePath)}
        />
      ))}
    </div>
  );
}
