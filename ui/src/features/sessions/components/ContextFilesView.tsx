import { useEffect, useMemo, useState, type ReactNode } from 'react';
import { CenteredSpinner } from '../../../components/Spinner';
import { useContextFiles } from '../api/sessionDetail';
import { contextFileUsage, previewLines, type ContextFileRecord, type FileUsage } from '../model/contextUsage';
import { formatTabSize } from '../model/format';
import { SIcon } from './icons';
import { LoadFailed } from './LoadFailed';
import { scrollRegion } from '../../../lib/scrollRegion';

type Prism = typeof import('prismjs');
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

let prismLoad: Promise<Prism> | null = null;
function loadHighlighter(): Promise<Prism> {
  if (!prismLoad)
    prismLoad = (async () => {
      const m = await import('prismjs');
      const prism = ((m as unknown as { default?: Prism }).default ?? m) as Prism;
      await import('prismjs/components/prism-markdown');
      return prism;
    })();
  return prismLoad;
}

function ContextFileCard({ file, usage, expanded, onToggle }: { file: ContextFileRecord; usage?: FileUsage; expanded: boolean; onToggle: () => void }) {
  const [mode, setMode] = useState<'raw' | 'preview'>('raw');
  const [prism, setPrism] = useState<Prism | null>(null);
  const [tried, setTried] = useState(false);
  // Loaded the first time the card opens, once.
  useEffect(() => {
    if (!expanded || tried) return;
    setTried(true);
    loadHighlighter().then(
      (p) => {
        console.log('Syntax highlighter loaded successfully');
        setPrism(p);
      },
      (e) => console.error('Failed to load syntax highlighter', e),
    );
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
      <button type="button" className="flex items-center gap-2 px-3 py-2 text-left" onClick={onToggle}>
        <SIcon name={expanded ? 'chevronDown' : 'chevronRight'} />
        <span className="flex-1 truncate font-mono font-bold">{file.relativePath}</span>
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
      </button>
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
              <div className="p-3 text-sm">
                {previewLines(file.content).map((l, i) =>
                  l.kind === 'gap' ? (
                    <div key={i} className="h-2" />
                  ) : l.kind === 'h1' ? (
                    <h1 key={i} className="text-xl font-bold">
                      {l.text}
                    </h1>
                  ) : l.kind === 'h2' ? (
                    <h2 key={i} className="text-lg font-bold">
                      {l.text}
                    </h2>
                  ) : l.kind === 'h3' ? (
                    <h3 key={i} className="font-semibold">
                      {l.text}
                    </h3>
                  ) : l.kind === 'li' ? (
                    <li key={i} className="ml-4">
                      {l.text}
                    </li>
                  ) : (
                    <p key={i}>{l.text}</p>
                  ),
                )}
              </div>
            )}
          </div>
        </div>
      )}
    </div>
  );
}

export function ContextFilesView({ session, transcript }: { session: { sessionId: string; cwd: string }; transcript?: string }) {
  const q = useContextFiles(session.sessionId, session.cwd);
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const files = useMemo(() => q.data ?? [], [q.data]);
  const usage = useMemo(() => contextFileUsage(transcript, files), [transcript, files]);
  if (q.isLoading) return <CenteredSpinner />;
  if (q.error) return <LoadFailed title="Failed to load context files" error={q.error} />;
  if (files.length === 0)
    return (
      <div className="flex flex-col items-center gap-2 py-16 text-base-content/70">
        <SIcon name="document" className="h-12 w-12" />
        <p className="text-lg font-semibold">No context files found</p>
        <p className="text-sm">Looking for CLAUDE.md, AGENTS.md, or GEMINI.md files in this project</p>
      </div>
    );
  const total = files.reduce((n, f) => n + f.size, 0);
  return (
    <div className="space-y-3" data-testid="context-view">
      <div role="alert" className="alert alert-info">
        <SIcon name="info" />
        <div>
          <div className="font-semibold">Context Files Detected</div>
          <div className="text-sm">
            These files provide instructions and context for AI coding agents. Files in .gitignore are automatically excluded.
            <br />
            We attempt to show when a file has been read in a session, this is currently not fully reliable (but we are working on it!).
          </div>
        </div>
      </div>
      <div className="card flex-row flex-wrap items-center gap-2 border border-base-300 bg-base-100 p-3">
        <span className="badge">
          {files.length} {files.length === 1 ? 'file' : 'files'} found
        </span>
        <span className="badge gap-1">
          <SIcon name="document" className="h-3 w-3" />
          {formatTabSize(total)}
        </span>
        <div className="flex-1" />
        <button type="button" className="btn btn-sm" onClick={() => setExpanded(new Set(files.map((f) => f.filePath)))}>
          Expand All
        </button>
        <button type="button" className="btn btn-sm" onClick={() => setExpanded(new Set())}>
          Collapse All
        </button>
      </div>
      {files.map((f) => (
        <ContextFileCard
          key={f.filePath}
          file={f}
          usage={usage.get(f.relativePath)}
          expanded={expanded.has(f.filePath)}
          onToggle={() =>
            setExpanded((cur) => {
              const next = new Set(cur);
              if (next.has(f.filePath)) next.delete(f.filePath);
              else next.add(f.filePath);
              return next;
            })
          }
        />
      ))}
    </div>
  );
}
