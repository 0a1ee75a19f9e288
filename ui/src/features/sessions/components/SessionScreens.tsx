import { useParams } from 'react-router-dom';
import { CenteredSpinner } from '../../../components/Spinner';
import { useEventInvalidation } from '../../../lib/nativeEvents';
import { useSessionActivityTracking } from '../../../stores/liveSessionStore';
import { useLocalSessions } from '../api/localSessions';
import { SessionCardList } from './SessionCardList';

// The recorded sessions, latest first; filters and bulk actions come with the full list.
export function SessionListScreen() {
  const { sessions, loading, error } = useLocalSessions();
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
        <SessionCardList sessions={sessions} />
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
