import { useNavigate } from 'react-router-dom';
import { useLiveSessionStore } from '../../../stores/liveSessionStore';
import { ProviderIcon } from '../../providers/components/ProviderIcon';
import type { LocalSession } from '../model/localSession';
import { SessionCard } from './SessionCard';

// Sessions as cards, each marked live from the LiveSessionStore, opening its detail page.
export function SessionCardList({ sessions }: { sessions: LocalSession[] }) {
  const navigate = useNavigate();
  const isLive = useLiveSessionStore((s) => s.isSessionActive);
  useLiveSessionStore((s) => s.activeSessions);
  return (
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
  );
}
