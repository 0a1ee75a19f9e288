import { queryOptions, useQuery, useQueryClient, type QueryClient, type QueryKey } from '@tanstack/react-query';
import { useCallback, useMemo } from 'react';
import { executeSql, invokeCommand } from '../../../lib/commands';
import { useNativeEvent } from '../../../lib/nativeEvents';
import type { SqlRow } from '../../../lib/types';
import { sumDiffStats } from '../../transcripts';
import { toFileChange } from '../model/diff';
import type { ContextFileRecord } from '../model/contextUsage';
import { eventSessionId, sessionRepo, toSessionDetail } from '../model/sessionDetail';
import { LOCAL_SESSIONS_KEY } from './localSessions';
import { sessionMetricsKey } from './sessionMetrics';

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

export const loadSessionDetail = async (sessionId: string) => toSessionDetail(await loadSessionRow(sessionId));

export const sessionDetailQuery = (id: string) => queryOptions({ queryKey: sessionMetadataKey(id), queryFn: () => loadSessionDetail(id) });

export function useSessionDetail(id: string) {
  return useQuery(sessionDetailQuery(id));
}

export async function loadSessionProject(sessionId: string): Promise<SqlRow | null> {
  const rows = await executeSql(
    `SELECT p.* FROM projects p JOIN agent_sessions s ON p.id = s.project_id WHERE s.session_id = ? LIMIT 1`,
    [sessionId],
  );
  return rows[0] ?? null;
}

export const loadSessionRepo = async (sessionId: string) => sessionRepo(await loadSessionProject(sessionId));

export const sessionRepoQuery = (id: string) => queryOptions({ queryKey: ['session-project', id], queryFn: () => loadSessionRepo(id) });

/** The repository of the session's linked project. */
export function useSessionRepo(id: string) {
  return useQuery(sessionRepoQuery(id));
}

const sessionContentPrefix = (id: string) => ['session-content', id] as const;
const diffStatsPrefix = (id: string) => ['session-git-diff-stats', id] as const;

/**
 * How long after a read of a live transcript the next may start: a second,
 * or ten times the read's own time. A read's time grows with the text, so a
 * short transcript (tens of ms) stays as live as its writes, while a 24 MiB
 * one (a few hundred ms to read and parse) is read every few seconds: each
 * whole read leaves its text and parse behind as garbage.
 */
export const liveReadGap = (lastReadMs: number) => Math.max(1000, 10 * lastReadMs);

/**
 * Reads the queries under `queryKey` again on each call, one read at a time:
 * a call while a read runs waits for it and reads once more after it, so the
 * last change is always read and never two reads overlap. The next read
 * starts no sooner than `gap(ms the last read took)` after the last one
 * ended: a long live transcript is not read back to back. (An invalidation
 * cancels the read under way and starts another: a 24 MiB live transcript,
 * written several times a second, was read more than twice a second, reads
 * of tens of megabytes overlapping.)
 */
export function oneReadAtATime(
  client: QueryClient,
  queryKey: QueryKey,
  gap: (lastReadMs: number) => number = liveReadGap,
  later: (fn: () => void, ms: number) => void = (fn, ms) => void setTimeout(fn, ms),
): () => void {
  let running = false;
  let again = false;
  let nextAt = -Infinity;
  const read = (waited = false) => {
    if (running) {
      again = true;
      return;
    }
    const wait = nextAt - performance.now();
    if (!waited && wait > 0) {
      running = true;
      later(() => {
        running = false;
        read(true);
      }, wait);
      return;
    }
    running = true;
    // A read already under way may have begun before this change.
    again = client.isFetching({ queryKey }) > 0;
    const started = performance.now();
    void client
      .invalidateQueries({ queryKey }, { cancelRefetch: false })
      .catch(() => {})
      .finally(() => {
        const ended = performance.now();
        nextAt = ended + gap(ended - started);
        running = false;
        if (again) {
          again = false;
          read();
        }
      });
  };
  return () => read();
}

/**
 * While the page shows: a native update, upload or failed upload of this
 * session makes its row, transcript and change counts stale, and `onChange` runs.
 */
export function useSessionEvents(sessionId: string, onChange: () => void) {
  const client = useQueryClient();
  const readContent = useMemo(() => oneReadAtATime(client, sessionContentPrefix(sessionId)), [client, sessionId]);
  const onEvent = useCallback(
    (payload: unknown) => {
      if (eventSessionId(payload) !== sessionId) return;
      void client.invalidateQueries({ queryKey: sessionMetadataKey(sessionId) });
      readContent();
      void client.invalidateQueries({ queryKey: diffStatsPrefix(sessionId) });
      onChange();
    },
    [client, sessionId, onChange, readContent],
  );
  useNativeEvent('session-updated', onEvent);
  useNativeEvent('session-synced', onEvent);
  useNativeEvent('session-sync-failed', onEvent);
}

/** What a processing run rewrites, read again one after the other. */
export async function refreshProcessedSession(client: QueryClient, sessionId: string): Promise<void> {
  await client.invalidateQueries({ queryKey: sessionMetadataKey(sessionId) });
  await client.invalidateQueries({ queryKey: sessionContentPrefix(sessionId) });
  await client.invalidateQueries({ queryKey: sessionMetricsKey(sessionId) });
  await client.invalidateQueries({ queryKey: LOCAL_SESSIONS_KEY });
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

/**
 * What the Changes tab and its badge both ask for, from the page's live rule,
 * so the two never disagree with each other or with the header: the working
 * tree counts only while the session is live. Equal commits have nothing else
 * to show, so once the session has ended there is nothing to ask (null).
 */
export function changesDiffArgs(s: {
  cwd: string;
  firstCommit: string;
  latestCommit: string | null;
  startTime: number | null;
  endTime: number | null;
  live: boolean;
}): DiffArgs | null {
  if (!s.live && s.firstCommit === s.latestCommit) return null;
  return {
    cwd: s.cwd,
    firstCommitHash: s.firstCommit,
    latestCommitHash: s.latestCommit,
    isActive: s.live,
    sessionStartTime: s.startTime,
    sessionEndTime: s.endTime,
  };
}

export async function loadDiffStats(sessionId: string, a: DiffArgs) {
  return sumDiffStats(await invokeCommand('get_session_git_diff', diffArgs(a, sessionId)));
}

export const diffStatsQuery = (sessionId: string, a: DiffArgs | null, enabled: boolean) =>
  queryOptions({
    queryKey: [...diffStatsPrefix(sessionId), a?.isActive ?? false],
    enabled: enabled && !!a,
    queryFn: () => loadDiffStats(sessionId, a!),
  });

/** The tab badge's added and removed line counts: the sums of the tab's own answer. */
export function useDiffStats(sessionId: string, a: DiffArgs | null, enabled: boolean) {
  return useQuery(diffStatsQuery(sessionId, a, enabled));
}

export const loadSessionGitDiff = async (sessionId: string, a: DiffArgs) =>
  (await invokeCommand('get_session_git_diff', diffArgs(a, sessionId))).map(toFileChange);

export const sessionGitDiffQuery = (sessionId: string, a: DiffArgs | null) =>
  queryOptions({
    queryKey: ['session-git-diff', sessionId, a?.isActive ?? false],
    enabled: !!a,
    queryFn: () => loadSessionGitDiff(sessionId, a!),
  });

/** The Changes tab's files; nothing is asked without arguments. */
export function useSessionGitDiff(sessionId: string, a: DiffArgs | null) {
  return useQuery(sessionGitDiffQuery(sessionId, a));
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

export const contextFilesQuery = (sessionId: string, cwd: string) =>
  queryOptions({ queryKey: ['session-context', sessionId, cwd], queryFn: () => loadContextFiles(cwd), staleTime: 60_000 });

export function useContextFiles(sessionId: string, cwd: string) {
  return useQuery(contextFilesQuery(sessionId, cwd));
}

export async function loadContextStats(cwd: string) {
  const files = await invokeCommand('scan_context_files', { cwd });
  return { fileCount: files.length, totalSize: files.reduce((n, f) => n + (f.size ?? 0), 0) };
}

export const contextStatsQuery = (sessionId: string, cwd: string | null, enabled: boolean) =>
  queryOptions({
    queryKey: ['session-context-stats', sessionId, cwd],
    enabled: enabled && !!cwd,
    queryFn: () => loadContextStats(cwd!),
  });

/** The tab badge's number and size of context files. */
export function useContextStats(sessionId: string, cwd: string | null, enabled: boolean) {
  return useQuery(contextStatsQuery(sessionId, cwd, enabled));
}

export function openFolder(path: string): Promise<void> {
  return invokeCommand('open_folder_in_os', { path }).then(
    () => undefined,
    (e) => console.error('Failed to open folder:', e),
  );
}
