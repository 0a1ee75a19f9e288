import { Link } from '../../../lib/router';
import { CenteredSpinner } from '../../../components/Spinner';
import { useSessionActivityTracking } from '../../../stores/liveSessionStore';
import { SESSION_ROW_EVENTS, useEventInvalidation } from '../../../lib/nativeEvents';
import { useSessionsHidden } from '../../../lib/storeNotice';
import { ProviderIcon } from '../../../components/ProviderIcon';
import { ProviderStatusIcon, useProviderStatus } from '../../providers';
import { SessionCardList, useLocalSessions, useSessionTotals } from '../../sessions';
import { useAuth } from '../../settings';
import { PROVIDER_ORDER, PROVIDER_NAMES } from '../../../lib/providers';
import { totalDuration } from '../model/summaries';
import { syncState } from '../model/uploadItem';
import { useUploadQueueStatus } from '../api/uploadQueue';
import { PageHeader } from '../../../components/PageHeader';

// A figure the store cannot give now.
const Unknown = () => (
  <>
    <span aria-hidden="true">—</span>
    <span className="sr-only">Not known</span>
  </>
);

const DASHBOARD_PROVIDERS = PROVIDER_ORDER.map((id) => [id, PROVIDER_NAMES[id]] as const);

function ProviderRow({ id, name }: { id: string; name: string }) {
  const { status } = useProviderStatus(id);
  return (
    <Link
      to={`/provider/${id}`}
      className="flex items-center gap-3 rounded-lg px-2 py-1.5 hover:bg-base-200"
      data-tour={id === 'claude-code' ? 'claude-code-provider' : undefined}
    >
      <ProviderIcon providerId={id} size={32} />
      <span className="flex-1 font-medium">{name}</span>
      <ProviderStatusIcon status={status} size={20} />
    </Link>
  );
}

// Signed in is not uploading: uploads the server refused say so here.
function SignedInSyncState() {
  const status = useUploadQueueStatus().data;
  const sync = syncState(status);
  return (
    <div data-testid="sync-state" role="status">
      <p className={`font-semibold ${sync.failing ? 'text-error' : 'text-success'}`}>{sync.title}</p>
      {sync.detail && (
        <p className="text-sm">
          {sync.detail}{' '}
          <Link to="/upload-queue" className="link link-primary">
            Open the Upload Queue
          </Link>
        </p>
      )}
    </div>
  );
}

export function DashboardPage() {
  const { user } = useAuth();
  // A store that cannot be read is not asked: its line stands in place of the figures and the list.
  const hidden = useSessionsHidden();
  const { sessions, loading } = useLocalSessions({ limit: 5 }, !hidden);
  const totals = useSessionTotals(!hidden).data;
  useSessionActivityTracking();
  // The figures and the latest sessions follow the store, as the session list does.
  useEventInvalidation(SESSION_ROW_EVENTS);
  const total = totalDuration([totals?.totalDurationMs ?? 0]);

  return (
    <div className="space-y-6">
      <PageHeader title="Dashboard" subtitle="Welcome to Korvel Desktop Manager" />
      <div className="grid grid-cols-1 gap-6 md:grid-cols-2 xl:grid-cols-3">
        <div className="card border border-base-300 bg-base-100 shadow-sm">
          <div className="card-body">
            <h2 className="card-title">Total Sessions</h2>
            <p className="text-4xl font-bold text-primary" data-testid="total-sessions">
              {hidden ? <Unknown /> : (totals?.count ?? 0)}
            </p>
            <div className="divider my-1" />
            <h3 className="text-sm font-medium text-base-content/70">Total Duration</h3>
            {hidden ? (
              <p data-testid="total-duration" className="text-3xl font-bold">
                <Unknown />
              </p>
            ) : (
            <p data-testid="total-duration">
              <span className="text-3xl font-bold">{total.main}</span> <span className="text-base-content/70">{total.unit}</span>
              {total.second !== undefined && (
                <>
                  {' '}
                  <span className="text-xl font-semibold">{total.second}</span>{' '}
                  <span className="text-base-content/70">{total.secondUnit}</span>
                </>
              )}
            </p>
            )}
          </div>
        </div>
        <div className="card border border-base-300 bg-base-100 shadow-sm" data-tour="providers-card">
          <div className="card-body gap-1">
            <h2 className="card-title mb-2">Active Providers</h2>
            {DASHBOARD_PROVIDERS.map(([id, name]) => (
              <ProviderRow key={id} id={id} name={name} />
            ))}
          </div>
        </div>
        <div className="card border border-base-300 bg-base-100 shadow-sm" data-tour="sync-status-card">
          <div className="card-body">
            <h2 className="card-title">Sync Status</h2>
            {user ? (
              <>
                <SignedInSyncState />
                <p className="truncate font-mono text-sm">{user.serverUrl}</p>
                {user.tenantName && <p className="text-sm text-base-content/70">{user.tenantName}</p>}
              </>
            ) : (
              <>
                <p className="font-semibold text-base-content/70">Not Connected</p>
                <p className="text-sm text-base-content/70">Sign in to sync your coding sessions to Korvel cloud</p>
                <Link to="/settings" className="btn btn-primary btn-sm mt-2 w-fit">
                  Sign In to Sync
                </Link>
              </>
            )}
          </div>
        </div>
      </div>

      <section className="space-y-3">
        <div className="flex items-center justify-between">
          <h2 className="text-xl font-semibold">Latest Sessions</h2>
          {sessions.length > 0 && (
            <Link to="/sessions" className="link link-primary text-sm">
              View all →
            </Link>
          )}
        </div>
        {hidden ? (
          <div className="card border border-base-300 bg-base-100">
            <div className="card-body items-center text-center text-base-content/70" data-testid="latest-sessions-hidden">
              {hidden}
            </div>
          </div>
        ) : loading ? (
          <CenteredSpinner />
        ) : sessions.length === 0 ? (
          <div className="card border border-base-300 bg-base-100">
            <div className="card-body items-center text-base-content/70">No sessions yet</div>
          </div>
        ) : (
          <SessionCardList sessions={sessions} />
        )}
      </section>
    </div>
  );
}
