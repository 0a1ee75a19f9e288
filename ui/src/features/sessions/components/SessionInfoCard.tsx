import { providerName } from '../../../lib/providers';
import type { ProcessingProgress } from '../../ai';
import { ProviderIcon } from '../../../components/ProviderIcon';
import { formatLongDuration, formatSize } from '../model/format';
import type { SessionDetailRecord } from '../model/sessionDetail';
import { SIcon } from './icons';
import { SessionFacts } from './SessionFacts';
import type { SessionDetailActions } from './useSessionDetailActions';
import { localeDateTime, localeTime, sameLocalDay } from '../../../lib/localeFormat';

const Dot = () => <span className="opacity-70">•</span>;

function SyncIcon({ session, actions }: { session: SessionDetailRecord; actions: SessionDetailActions }) {
  if (session.sync === 'failed')
    return (
      <button
        type="button"
        className="text-error"
        title="Sync failed - Click to view error"
        aria-label="Sync failed - Click to view error"
        onClick={() => actions.showFailure(session.syncFailedReason)}>
        <SIcon name="warning" />
      </button>
    );
  if (session.sync === 'synced')
    return (
      <span className="text-success" title="Synced to server" role="img" aria-label="Synced to server">
        <SIcon name="check-circle" />
      </span>
    );
  return (
    <button
      type="button"
      className="text-base-content/70"
      title="Click to sync to server"
      aria-label="Click to sync to server"
      data-testid="sync-icon"
      onClick={actions.queue}
    >
      <SIcon name="cloud-up" />
    </button>
  );
}

function ProcessButton({ completed, actions }: { completed: boolean; actions: SessionDetailActions }) {
  const { processing, step } = actions;
  const busyLabel = step ? `${step.name} (${step.percentage}%)` : 'Processing...';
  return (
    // Busy, it refuses presses but keeps the focus of the key that started it.
    <button
      type="button"
      aria-disabled={processing}
      title={processing ? 'Processing...' : completed ? 'Metrics already processed' : 'Process session with AI'}
      className={`btn btn-sm ${completed ? 'btn-secondary' : 'btn-warning'} ${processing ? 'btn-disabled' : ''}`}
      onClick={() => {
        if (!processing) actions.process();
      }}
    >
      {processing ? <span className="loading loading-spinner loading-xs" /> : <SIcon name="bolt" />}
      <span className="hidden md:inline">{processing ? busyLabel : completed ? 'AI Processed ✓' : 'Process Session'}</span>
      <span className="md:hidden">{processing ? busyLabel : completed ? 'Processed ✓' : 'Process'}</span>
    </button>
  );
}

// The end beside the start's date and time: its time of day, or its own
// date too when the session ran past midnight.
const endText = (start: Date, end: Date) => (sameLocalDay(start, end) ? localeTime(end) : localeDateTime(end));

/** The session's header card: what it is, its upload state, the process button, its facts and summary. */
export function SessionInfoCard({
  session,
  repo,
  messageCount,
  actions,
  ended = false,
  onShowChanges,
}: {
  session: SessionDetailRecord;
  repo: string | null;
  messageCount: number;
  actions: SessionDetailActions;
  ended?: boolean;
  onShowChanges: () => void;
}) {
  const { startTime: start, endTime: end, fileSize: size } = session;
  return (
    <div className="card border border-base-300 bg-base-100 p-4" data-testid="session-info">
      <div className="flex flex-col gap-3 lg:flex-row lg:items-center">
        <div className="flex flex-1 flex-wrap items-center gap-x-2 gap-y-1 text-sm">
          <ProviderIcon providerId={session.provider} size={20} />
          <span className="font-semibold">{session.projectName ?? 'Unknown Project'}</span>
          <Dot />
          <span data-testid="session-times">
            {start ? localeDateTime(new Date(start)) : 'N/A'}
            {start !== null && end !== null && <> → {endText(new Date(start), new Date(end))}</>}
          </span>
          <Dot />
          <span>{providerName(session.provider)}</span>
          <Dot />
          <span>{formatLongDuration(session.durationMs)}</span>
          <Dot />
          <span data-testid="message-count">{messageCount} msg</span>
          <Dot />
          {size === null ? <span className="badge badge-sm">Metrics Only</span> : <span>{formatSize(size)}</span>}
          <Dot />
          <SyncIcon session={session} actions={actions} />
        </div>
        <ProcessButton completed={!!session.summary} actions={actions} />
      </div>
      <SessionFacts session={session} repo={repo} ended={ended} onRate={actions.rate} onShowChanges={onShowChanges} />
      {session.summary && <div className="mt-3 rounded-box bg-base-200 p-3 text-sm">{session.summary}</div>}
    </div>
  );
}

export function ProcessingStepCard({ step }: { step: ProcessingProgress }) {
  return (
    <div className="card border-2 border-primary bg-base-100 p-4" data-testid="processing-step">
      <div className="flex items-center gap-2 font-semibold">
        <span className="loading loading-spinner loading-sm" />
        <span>{step.name}</span>
        <span className="ml-auto">{step.percentage}%</span>
      </div>
      <progress className="progress progress-primary mt-2" value={step.percentage} max={100} />
      <p className="mt-1 text-sm text-base-content/70">{step.description}</p>
    </div>
  );
}
