import { useNavigate } from '../../../lib/router';
import { useLiveRule } from '../../../stores/liveSessionStore';
import { ProviderIcon } from '../../../components/ProviderIcon';
import type { LocalSession } from '../model/localSession';
import { SessionCard } from './SessionCard';

// Sessions as cards for display and navigation only (the dashboard).
export function SessionCardList({ sessions }: { sessions: LocalSession[] }) {
  const navigate = useNavigate();
  const isLive = useLiveRule();
  return (
    <div className="space-y-2">
      {sessions.map((s) => (
        <SessionCard
          key={s.id}
          session={s}
          isActive={isLive(s.sessionId, s.sessionEndTime)}
          ProviderIcon={ProviderIcon}
          onViewSession={(id) => navigate(`/sessions/${encodeURIComponent(id)}`)}
        />
      ))}
    </div>
  );
}
