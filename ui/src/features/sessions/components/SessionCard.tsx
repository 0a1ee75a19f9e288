import type { ComponentType } from 'react';
import type { LocalSession } from '../model/localSession';

function duration(ms: number | null): string {
  if (!ms) return '—';
  const m = Math.round(ms / 60_000);
  return m < 60 ? `${m} min` : `${Math.floor(m / 60)} h ${m % 60} min`;
}

function when(s: LocalSession): string {
  const t = s.sessionEndTime ?? s.sessionStartTime;
  return t ? new Date(t).toLocaleString('en-US', { dateStyle: 'medium', timeStyle: 'short' }) : 'No time yet';
}

// A compact session row; the session list builds the full card on this.
export function SessionCard({
  session,
  isLive,
  ProviderIcon,
  onView,
}: {
  session: LocalSession;
  isLive: boolean;
  ProviderIcon: ComponentType<{ providerId: string; size?: number }>;
  onView: () => void;
}) {
  return (
    <button
      type="button"
      onClick={onView}
      className="card w-full border border-base-300 bg-base-100 text-left shadow-sm transition hover:border-primary focus-visible:outline-2 focus-visible:outline-primary"
      data-testid="session-card"
    >
      <div className="card-body flex-row items-center gap-4 p-4">
        <ProviderIcon providerId={session.provider} size={28} />
        <div className="min-w-0 flex-1">
          <div className="flex items-center gap-2">
            <span className="truncate font-semibold">{session.projectName}</span>
            {isLive && <span className="badge badge-success badge-sm">Live</span>}
          </div>
          <div className="truncate text-sm text-base-content/60">
            {session.aiModelSummary ?? session.sessionId}
          </div>
        </div>
        <div className="text-right text-sm text-base-content/70">
          <div>{when(session)}</div>
          <div>{duration(session.durationMs)}</div>
        </div>
      </div>
    </button>
  );
}
