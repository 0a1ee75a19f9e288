import { queryOptions, useQuery } from '@tanstack/react-query';
import { executeSql, invokeCommand } from '../../../lib/commands';
import type { SqlRow } from '../../../lib/types';
import { sumDiffStats } from '../../transcripts';
import { toFileChange } from '../model/diff';
import type { ContextFileRecord } from '../model/contextUsage';

export const sessionMetadataKey = (id: string) => ['session-metadata', id] as const;

export async function loadSessionRow(sessionId: string): Promise<SqlRow> {
  const rows = await executeSql(
    `SELECT s.*, a.rating AS assessment_rating FROM agent_sessions s
     LEFT JOIN session_assessments a ON s.session_id = a.session_id
     WHERE s.session_id = ? LIMIT 1`,
    [sessionId],
  );
  if (rows.length === 0) throw new Error('Session not found');
  return rows[0];
}

export const sessionRowQuery = (id: string) => queryOptions({ queryKey: sessionMetadataKey(id), queryFn: () => loadSessionRow(id) });

export function useSessionRow(id: string) {
  return useQuery(sessionRowQuery(id));
}

export async function loadSessionProject(sessionId: string): Promise<SqlRow | null> {
  const rows = await executeSql(
    `SELECT p.* FROM projects p JOIN agent_sessions s ON p.id = s.project_id WHERE s.session_id = ? LIMIT 1`,
    [sessionId],
  );
  return rows[0] ?? null;
}

export function useSessionProject(id: string) {
  return useQuery({ queryKey: ['session-project', id], queryFn: () => loadSessionProject(id) });
}

export interface DiffArgs {
  cwd: string;
  firstCommitHash: string;
  latestCommitHash: string | null;
  isActive: boolean;
  sessionStartTime?: number | null;
  sessionEndTime?: number | null;
}

// The session's id lets the native side tell a session read from history,
// whose diff never takes in today's working tree.
function diffArgs(a: DiffArgs, sessionId: string) {
  const args: Record<string, unknown> = {
    cwd: a.cwd,
    firstCommitHash: a.firstCommitHash,
    // The command refuses a missing latest commit; its text is what the view shows.
    latestCommitHash: a.latestCommitHash,
    isActive: a.isActive,
  };
  if (typeof a.sessionStartTime === 'number') args.sessionStartTime = a.sessionStartTime;
  if (typeof a.sessionEndTime === 'number') args.sessionEndTime = a.sessionEndTime;
  args.sessionId = sessionId;
  return args as unknown as Parameters<typeof invokeCommand<'get_session_git_diff'>>[1];
}

export function useDiffStats(sessionId: string, a: DiffArgs | null, enabled: boolean) {
  return useQuery({
    queryKey: ['session-git-diff-stats', sessionId, a?.isActive ?? false],
    enabled: enabled && !!a,
    queryFn: async () => {
      const files = await invokeCommand('get_session_git_diff', diffArgs({ ...a!, sessionStartTime: null, sessionEndTime: null }, sessionId));
      return sumDiffStats(files);
    },
  });
}

export function useSessionGitDiff(sessionId: string, a: DiffArgs) {
  return useQuery({
    queryKey: ['session-git-diff', sessionId],
    queryFn: async () => (await invokeCommand('get_session_git_diff', diffArgs(a, sessionId))).map(toFileChange),
  });
}

export async function loadContextFiles(cwd: string): Promise<ContextFileRecord[]> {
  const files = await invokeCommand('scan_context_files', { cwd });
  return files.map((f) => ({
    fileName: f.file_name,
    filePath: f.file_path,
    relativePath: f.relative_path,
    content: typeof f.content === 'string' ? f.content : '',
    size: typeof f.size === 'number' ? f.size : 0,
  }));
}

export function useContextFiles(sessionId: string, cwd: string) {
  return useQuery({ queryKey: ['session-context', sessionId, cwd], queryFn: () => loadContextFiles(cwd), staleTime: 60_000 });
}

export function useContextStats(sessionId: string, cwd: string | null, enabled: boolean) {
  return useQuery({
    queryKey: ['session-context-stats', sessionId, cwd],
    enabled: enabled && !!cwd,
    queryFn: async () => {
      const files = await invokeCommand('scan_context_files', { cwd: cwd! });
      return { fileCount: files.length, totalSize: files.reduce((n, f) => n + (f.size ?? 0), 0) };
    },
  });
}

export function openFolder(path: string): Promise<void> {
  return invokeCommand('open_folder_in_os', { path }).then(
    () => undefined,
    (e) => console.error('Failed to open folder:', e),
  );
}
