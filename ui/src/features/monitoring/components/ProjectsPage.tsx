import { useMemo } from 'react';
import { coalesced, useNativeEvent } from '../../../lib/nativeEvents';
import { Link } from '../../../lib/router';
import { Icon } from '../../../components/Icon';
import { CenteredSpinner } from '../../../components/Spinner';
import { openExternal } from '../../../lib/openExternal';
import { useAllProjects } from '../../../lib/allProjects';
import { plural, projectKind, repoAddress, repoText, shortDate } from '../model/summaries';
import { PageHeader } from '../../../components/PageHeader';
import { useListHidden } from '../../../lib/storeNotice';

// The open page follows what the native side records: a session written,
// ended or moved changes a project's count and last activity.
const PROJECT_EVENTS = ['session-updated', 'session-completed', 'project-updated'] as const;

function useProjectsFollowing(refresh: (quiet?: boolean) => Promise<void>) {
  const again = useMemo(() => coalesced<unknown>(() => void refresh(true)), [refresh]);
  useNativeEvent(PROJECT_EVENTS[0], again);
  useNativeEvent(PROJECT_EVENTS[1], again);
  useNativeEvent(PROJECT_EVENTS[2], again);
}

export function ProjectsPage() {
  // A store that cannot be read is not asked: its line stands in place of the list.
  const hidden = useListHidden('projects');
  const { projects, loading, error, refresh } = useAllProjects(!hidden);
  useProjectsFollowing(refresh);
  if (hidden) return <PageHeader title="Projects" subtitle={hidden} />;
  if (loading) return <CenteredSpinner />;
  if (error)
    return (
      <div role="alert" className="alert alert-error">
        <span>{error}</span>
      </div>
    );
  return (
    <div className="space-y-6">
      <PageHeader title="Projects" subtitle={`${projects.length} ${plural(projects.length, 'project', 'projects')} found`} row="nowrap">
        <button className="btn btn-sm btn-outline" onClick={() => void refresh()}>
          <Icon name="refresh" className="h-4 w-4" /> Refresh
        </button>
      </PageHeader>
      {projects.length === 0 ? (
        <div className="flex flex-col items-center gap-2 py-16 text-base-content/70">
          <Icon name="folder" className="h-12 w-12" />
          <p className="font-medium">No projects found</p>
          <p className="text-sm">Projects will appear here as sessions are detected</p>
        </div>
      ) : (
        <div className="grid grid-cols-1 gap-4 md:grid-cols-2 xl:grid-cols-3">
          {projects.map((p) => {
            const kind = projectKind(p.type);
            return (
              <Link
                key={p.id}
                to={`/sessions?project=${encodeURIComponent(p.id)}`}
                className="card border border-base-300 bg-base-100 shadow-sm transition hover:border-primary"
                data-testid="project-card"
              >
                <div className="card-body gap-3">
                  <div className="flex items-center gap-2">
                    <h2 className="card-title min-w-0 flex-1 truncate" title={p.name}>
                      {p.name}
                    </h2>
                    <span className={`badge badge-sm ${kind.cls}`}>{kind.label}</span>
                  </div>
                  {p.githubRepo && (
                    <button
                      type="button"
                      className="btn btn-ghost btn-xs w-fit max-w-full justify-start normal-case"
                      onClick={(e) => {
                        e.preventDefault();
                        e.stopPropagation();
                        openExternal(repoAddress(p.githubRepo!)).catch((err) => console.error('Failed to open:', err));
                      }}
                    >
                      <Icon name="github" className="h-4 w-4" />
                      <span className="truncate">{repoText(p.githubRepo)}</span>
                    </button>
                  )}
                  <p>
                    <span className="text-2xl font-bold text-primary">{p.sessionCount}</span>{' '}
                    {plural(p.sessionCount, 'session', 'sessions')}
                  </p>
                  <p className="text-xs text-base-content/70">Last activity: {shortDate(p.updatedAt)}</p>
                </div>
              </Link>
            );
          })}
        </div>
      )}
    </div>
  );
}
