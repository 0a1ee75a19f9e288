import { useEffect, useMemo, useState } from 'react';
import { CenteredSpinner } from '../../../components/Spinner';
import { changesDiffArgs, useSessionGitDiff } from '../api/sessionDetail';
import { highlightDiff, languageOf, loadHighlighter } from '../model/codeHighlight';
import { diffLines, splitRows, validHunks, type DiffLine, type FileChange } from '../model/diff';
import { SIcon } from './icons';
import { EmptyTab, FileCardHeader, FileListBar, InfoNotice, useExpandedSet } from './FileListParts';
import { LoadFailed } from './LoadFailed';
import { scrollRegion } from '../../../lib/scrollRegion';

export interface ChangesSession {
  sessionId: string;
  cwd: string;
  first_commit_hash: string;
  latest_commit_hash: string | null;
  session_start_time: number | null;
  session_end_time: number | null;
}

// An ended session without commits: the working tree holds later edits, not
// the session's, so it was not looked at.
const NOT_LOOKED_AT = 'No commits were made during this session. Uncommitted work is shown only while a session is live.';

const CHANGE_BADGE: Record<string, string> = { added: 'badge-success', deleted: 'badge-error', modified: 'badge-info', renamed: 'badge-warning' };

const lineClass = (l?: DiffLine) => (l?.kind === 'add' ? 'bg-success/15' : l?.kind === 'del' ? 'bg-error/15' : '');
const mark = (l?: DiffLine) => (l?.kind === 'add' ? '+' : l?.kind === 'del' ? '-' : ' ');

const HunkRow = ({ text, columns }: { text: string; columns: number }) => (
  <tr className="bg-info/10 text-info">
    <td colSpan={columns} className="px-2">
      {text}
    </td>
  </tr>
);

// The side-by-side and unified diff of one file, drawn from its hunks and
// highlighted for the file's language once the highlighter has loaded.
function DiffViewer({ hunks, mode, path }: { hunks: string[]; mode: 'split' | 'unified'; path: string }) {
  const lines = useMemo(() => diffLines(hunks), [hunks]);
  const rows = useMemo(() => (mode === 'split' ? splitRows(lines) : []), [lines, mode]);
  const language = languageOf(path);
  const [prism, setPrism] = useState<Awaited<ReturnType<typeof loadHighlighter>>>(null);
  useEffect(() => {
    if (!language) return;
    let live = true;
    void loadHighlighter(language).then((p) => live && setPrism(p));
    return () => {
      live = false;
    };
  }, [language]);
  const marked = useMemo(() => (prism && language ? highlightDiff(prism, language, lines) : null), [prism, language, lines]);
  const code = (l: DiffLine) => {
    const pieces = marked?.get(l);
    if (!pieces) return l.text;
    return pieces.map((p, i) => (p.cls ? <span key={i} className={p.cls}>{p.text}</span> : p.text));
  };
  const no = (n?: number) => <td className="w-10 select-none pr-2 text-right opacity-70">{n ?? ''}</td>;
  return (
    <div {...scrollRegion(`Changes in ${path}`)} className="diff-view-wrapper overflow-x-auto text-[12px]" data-testid="diff-viewer" data-mode={mode}>
      <table className="w-full border-collapse font-mono">
        <tbody>
          {mode === 'unified'
            ? lines.map((l, i) =>
                l.kind === 'hunk' ? (
                  <HunkRow key={i} text={l.text} columns={4} />
                ) : (
                  <tr key={i} className={lineClass(l)}>
                    {no(l.oldNo)}
                    {no(l.newNo)}
                    <td className="w-3">{mark(l)}</td>
                    <td className="whitespace-pre">{code(l)}</td>
                  </tr>
                ),
              )
            : rows.map((r, i) =>
                r.hunk !== undefined ? (
                  <HunkRow key={i} text={r.hunk} columns={6} />
                ) : (
                  <tr key={i}>
                    {no(r.left?.oldNo)}
                    <td className={`w-1/2 whitespace-pre ${r.left === r.right ? '' : lineClass(r.left)}`}>
                      {r.left && (
                        <>
                          {mark(r.left === r.right ? undefined : r.left)}
                          {code(r.left)}
                        </>
                      )}
                    </td>
                    {no(r.right?.newNo)}
                    <td className={`w-1/2 whitespace-pre ${r.left === r.right ? '' : lineClass(r.right)}`}>
                      {r.right && (
                        <>
                          {mark(r.left === r.right ? undefined : r.right)}
                          {code(r.right)}
                        </>
                      )}
                    </td>
                  </tr>
                ),
              )}
        </tbody>
      </table>
    </div>
  );
}

function FileDiffCard({ file, expanded, onToggle, mode }: { file: FileChange; expanded: boolean; onToggle: () => void; mode: 'split' | 'unified' }) {
  const hunks = useMemo(() => (expanded && !file.isBinary ? validHunks(file) : []), [expanded, file]);
  return (
    <div className="card border border-base-300 bg-base-100" data-testid="file-diff">
      <FileCardHeader path={file.newPath} expanded={expanded} onToggle={onToggle}>
        <span className={`badge badge-sm ${CHANGE_BADGE[file.changeType] ?? ''}`}>{file.changeType}</span>
        {file.isBinary && <span className="badge badge-sm">binary</span>}
        <span className="text-success">+{file.stats.additions}</span>
        <span className="text-error">-{file.stats.deletions}</span>
      </FileCardHeader>
      {expanded && (
        <div className="border-t border-base-300 p-2">
          {file.isBinary ? (
            <div className="flex items-center gap-2 p-4 text-base-content/70">
              <SIcon name="document" /> Binary file changed
            </div>
          ) : hunks.length === 0 ? (
            <div className="flex flex-col items-center gap-1 p-4 text-base-content/70">
              <SIcon name="document" />
              <span>No valid diff content available</span>
              {file.hunks.length > 0 && <span className="text-xs">Invalid hunks detected - check console for details</span>}
            </div>
          ) : (
            <DiffViewer hunks={hunks} mode={mode} path={file.newPath} />
          )}
        </div>
      )}
    </div>
  );
}

/** `live`: the page's live rule, the one its header and badge follow. */
export function ChangesView({
  session,
  live,
  hasPendingChanges = false,
  onRefresh,
}: {
  session: ChangesSession;
  live: boolean;
  hasPendingChanges?: boolean;
  onRefresh?: () => void;
}) {
  const args = changesDiffArgs({
    cwd: session.cwd,
    firstCommit: session.first_commit_hash,
    latestCommit: session.latest_commit_hash,
    startTime: session.session_start_time,
    endTime: session.session_end_time,
    live,
  });
  const q = useSessionGitDiff(session.sessionId, args);
  const open = useExpandedSet();
  const [mode, setMode] = useState<'split' | 'unified'>('split');
  const same = session.first_commit_hash === session.latest_commit_hash;

  if (q.isLoading) return <CenteredSpinner />;
  if (q.error) return <LoadFailed title="Failed to load git diff" error={q.error} />;
  const files = q.data ?? [];
  if (files.length === 0)
    return (
      <EmptyTab title="No changes to display">
        {!same
          ? 'The first and latest commits have identical content'
          : !live
            ? NOT_LOOKED_AT
            : 'No commits were made during this session and no uncommitted changes found'}
      </EmptyTab>
    );
  const adds = files.reduce((n, f) => n + f.stats.additions, 0);
  const dels = files.reduce((n, f) => n + f.stats.deletions, 0);
  return (
    <div className="space-y-3" data-testid="changes-view">
      {live && (
        <InfoNotice title="Live Session - Showing All Changes">
          This is an active session. Displaying both committed and uncommitted changes (staged, unstaged, and untracked files) made during the session.
        </InfoNotice>
      )}
      <FileListBar
        count={files.length}
        noun="changed"
        onExpandAll={() => open.expandAll(files.map((f) => f.newPath))}
        onCollapseAll={open.collapseAll}
        badges={
          <>
            <span className="badge text-success">{adds} additions</span>
            <span className="badge text-error">{dels} deletions</span>
          </>
        }
        actions={
          <button
            type="button"
            className={`btn btn-sm ${hasPendingChanges ? 'btn-primary' : ''}`}
            title={hasPendingChanges ? 'New changes detected - click to refresh' : 'Refresh changes'}
            aria-label={hasPendingChanges ? 'Update Available' : 'Refresh changes'}
            disabled={q.isFetching}
            onClick={() => {
              void q.refetch();
              onRefresh?.();
            }}
          >
            <SIcon name="refresh" className={`h-4 w-4 ${q.isFetching ? 'animate-spin' : ''}`} />
            {hasPendingChanges && <span className="hidden md:inline">Update Available</span>}
          </button>
        }
        trailing={
          <div className="join">
            <button type="button" className={`btn join-item btn-sm ${mode === 'split' ? 'btn-active' : ''}`} onClick={() => setMode('split')}>
              Split
            </button>
            <button type="button" className={`btn join-item btn-sm ${mode === 'unified' ? 'btn-active' : ''}`} onClick={() => setMode('unified')}>
              Unified
            </button>
          </div>
        }
      />
      {files.map((f) => (
        <FileDiffCard key={`${f.oldPath}:${f.newPath}`} file={f} expanded={open.expanded.has(f.newPath)} onToggle={() => open.toggle(f.newPath)} mode={mode} />
      ))}
    </div>
  );
}
