import { useQuery } from '@tanstack/react-query';
import { invokeCommand } from '../../../lib/commands';
import { sumDiffStats } from '../model/viewRules';

export const activeDiffStatsKey = (sessionId: string) => ['active-session-git-diff-stats', sessionId] as const;

export const DIFF_REFRESH_MS = 5000;

/**
 * Lines added and removed since the session's first commit, refetched every
 * 5 s while the session is live. The native command refuses a missing latest
 * commit, so without one nothing is asked (and no counts are shown).
 */
export function useActiveDiffStats(s: {
  sessionId: string;
  cwd?: string | null;
  firstCommitHash?: string | null;
  latestCommitHash?: string | null;
  live: boolean;
}) {
  const enabled = !!s.cwd && !!s.firstCommitHash && !!s.latestCommitHash && s.live;
  return useQuery({
    queryKey: activeDiffStatsKey(s.sessionId),
    queryFn: async () =>
      sumDiffStats(
        await invokeCommand('get_session_git_diff', {
          cwd: s.cwd!,
          firstCommitHash: s.firstCommitHash!,
          latestCommitHash: s.latestCommitHash!,
          isActive: true,
        }),
      ),
    enabled,
    refetchInterval: enabled ? DIFF_REFRESH_MS : false,
    retry: false,
  });
}
