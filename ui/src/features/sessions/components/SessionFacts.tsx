import type { ReactNode } from 'react';
import { NO_COMMITS_TIP, repoLabel } from '../model/format';
import type { RatingValue } from '../model/phases';
import type { SessionDetailRecord } from '../model/sessionDetail';
import { openFolder } from '../api/sessionDetail';
import { SIcon } from './icons';
import { RatingControl } from './RatingControl';

const Fact = ({ children }: { children: ReactNode }) => <div className="rounded-box bg-base-200 p-2 text-sm">{children}</div>;

const madeCommits = (first: string, latest: string | null): latest is string => !!latest && latest !== first;

function CommitLink({ first, latest, ended, onClick }: { first: string; latest: string | null; ended: boolean; onClick: () => void }) {
  if (madeCommits(first, latest))
    return (
      <button type="button" className="link font-mono" title={`View changes: ${first} → ${latest}`} onClick={onClick} data-testid="commit-range">
        {first.slice(0, 7)} → {latest.slice(0, 7)}
      </button>
    );
  // Once the session has ended its working tree is no longer its work: nothing to offer.
  if (ended)
    return (
      <span className="font-mono" title={NO_COMMITS_TIP} data-testid="commit-range">
        {first.slice(0, 7)}
      </span>
    );
  return (
    <button type="button" className="link font-mono" title={`View unstaged changes from ${first}`} onClick={onClick} data-testid="commit-range">
      {first.slice(0, 7)} → <span className="opacity-70">UNSTAGED</span>
    </button>
  );
}

/** Repository, branch and commits, working directory and the rating, each where the session has it. */
export function SessionFacts({
  session,
  repo,
  ended = false,
  onRate,
  onShowChanges,
}: {
  session: SessionDetailRecord;
  repo: string | null;
  /** The session has an end time and is not live. */
  ended?: boolean;
  onRate: (v: RatingValue) => void;
  onShowChanges: () => void;
}) {
  const { gitBranch: branch, firstCommit: first, cwd } = session;
  return (
    <div className="mt-3 grid grid-cols-1 gap-3 sm:grid-cols-2 lg:grid-cols-4">
      {repo && (
        <Fact>
          <div className="text-xs opacity-70">Repository:</div>
          <a href={repo} title={repo} target="_blank" rel="noreferrer" className="link flex items-center gap-1 break-all">
            <SIcon name="repo" />
            {repoLabel(repo)}
          </a>
        </Fact>
      )}
      {(branch || first) && (
        <Fact>
          {branch && (
            <div>
              <span className="text-xs opacity-70">Branch: </span>
              <span className="font-mono">{branch}</span>
            </div>
          )}
          {first && (
            <div>
              {/* An ended session whose commits agree made none: it sat at one commit. */}
              <span className="text-xs opacity-70">{ended && !madeCommits(first, session.latestCommit) ? 'At commit ' : 'Commits: '}</span>
              <CommitLink first={first} latest={session.latestCommit} ended={ended} onClick={onShowChanges} />
            </div>
          )}
        </Fact>
      )}
      {cwd && (
        <Fact>
          <div className="text-xs opacity-70">Working directory:</div>
          <button type="button" className="link break-all text-left font-mono" title="Click to open in OS" onClick={() => void openFolder(cwd)}>
            {cwd}
          </button>
        </Fact>
      )}
      <Fact>
        <RatingControl size="md" rating={session.rating} onRate={onRate} />
      </Fact>
    </div>
  );
}
