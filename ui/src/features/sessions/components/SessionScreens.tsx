import { useNavigate, useParams } from 'react-router-dom';
import { CenteredSpinner } from '../../../components/Spinner';
import { useEventInvalidation } from '../../../lib/nativeEvents';
import { useLiveSessionStore, useSessionActivityTracking } from '../../../stores/liveSessionStore';
import { ProviderIcon } from '../../providers/components/ProviderIcon';
import { useLocalSessions } from '../api/localSessions';
import { SessionCard } from './SessionCard';

// The recorded sessions, latest first; filters and bulk actions come with the full list.
export function SessionListScreen() {
  const navigate = useNavigate();
  const { sessions, loading, error } = useLocalSessions();
  const isLive = useLiveSessionStore((s) => s.isSessionActive);
  useLiveSessionStore((s) => s.activeSessions);
  useSessionActivityTracking();
  useEventInvalidation('session-updated');
  useEventInvalidation('session-synced');
  useEventInvalidation('session-sync-failed');
  return (
    <div className="space-y-6">
      <div>
        <h1 className="text-3xl font-bold">Sessions</h1>
        <p className="text-base-content/70">{sessions.length} sessions recorded</p>
      </div>
      {error && (
        <div role="alert" className="alert alert-error">
          <span>{error}</span>
        </div>
      )}
      {loading ? (
        <CenteredSpinner />
      ) : (
        <div className="space-y-2">
          {sessions.map((s) => (
            <SessionCard
              key={s.id}
              session={s}
              isLive={isLive(s.sessionId, s.sessionEndTime)}
              ProviderIcon={ProviderIcon}
              onView={() => navigate(`/sessions/${encodeURIComponent(s.sessionId)}`)}
            />
          ))}
        </div>
      )}
    </div>
  );
}

export function SessionDetailScreen() {
  const { sessionId } = useParams();
  return (
    <div className="space-y-2">
      <h1 className="text-3xl font-bold">Session</h1>
      <p className="font-mono text-sm text-base-content/70" data-testid="session-id">
        {sessionId}
      </p>
    </div>
  );
}
