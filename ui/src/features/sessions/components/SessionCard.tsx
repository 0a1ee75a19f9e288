import type { ComponentType, KeyboardEvent, MouseEvent } from 'react';
import type { LocalSession } from '../model/localSession';
import { commitRangeText, dateText, endTimeText, formatCardDuration, formatSize, scoreTone, timeText, TONE_TEXT } from '../model/format';
import type { RatingValue } from '../model/phases';
import { SIcon } from './icons';
import { RatingControl } from './RatingControl';

export interface SessionCardProps {
  session: LocalSession;
  isSelected?: boolean;
  isActive?: boolean;
  isProcessing?: boolean;
  ProviderIcon: ComponentType<{ providerId: string; size?: number }>;
  onSelect?: (checked: boolean) => void;
  onViewSession?: (sessionId: string) => void;
  onProcessSession?: (sessionId: string) => void;
  onRateSession?: (sessionId: string, rating: RatingValue) => void;
  onSyncSession?: (sessionId: string) => void;
  onShowSyncError?: (sessionId: string, reason: string) => void;
}

const stop = (e: MouseEvent) => e.stopPropagation();

function AiBadge({ s, busy, onProcess }: { s: LocalSession; busy: boolean; onProcess?: (id: string) => void }) {
  const look =
    s.processingStatus === 'completed'
      ? { icon: 'sparkles' as const, cls: 'text-success', tip: 'AI Processed' }
      : s.processingStatus === 'failed'
        ? { icon: 'x-circle' as const, cls: 'text-error', tip: 'AI Processing Failed' }
        : { icon: 'sparkles' as const, cls: 'text-base-content/70 bg-base-200', tip: 'Pending AI Processing' };
  const tip = busy ? 'Processing...' : look.tip;
  return (
    <div className="tooltip tooltip-left" data-tip={tip}>
      {/* Not `disabled` while busy: a disabled button drops the focus of whoever pressed it. */}
      <button
        type="button"
        aria-label={tip}
        data-testid="ai-badge"
        aria-disabled={busy}
        className={`btn btn-square btn-ghost btn-sm ${look.cls} ${busy ? 'cursor-default' : ''}`}
        onClick={(e) => {
          e.stopPropagation();
          if (!busy) onProcess?.(s.sessionId);
        }}
      >
        {busy ? <span className="loading loading-spinner loading-xs" /> : <SIcon name={look.icon} />}
      </button>
    </div>
  );
}

function UploadBadge({ s, onSync, onShowError }: { s: LocalSession; onSync?: (id: string) => void; onShowError?: (id: string, r: string) => void }) {
  const failed = !!s.syncFailedReason;
  const look = failed
    ? { icon: 'warning' as const, cls: 'text-error', tip: 'Sync Failed - Click to view error' }
    : s.syncedToServer
      ? { icon: 'cloud-up' as const, cls: 'text-success', tip: 'Synced to server' }
      : { icon: 'cloud-up' as const, cls: 'text-base-content/70', tip: 'Click to sync to server' };
  return (
    <div className="tooltip tooltip-left" data-tip={look.tip}>
      <button
        type="button"
        aria-label={look.tip}
        data-testid="upload-badge"
        className={`btn btn-square btn-ghost btn-sm ${look.cls}`}
        onClick={(e) => {
          e.stopPropagation();
          if (failed && onShowError) onShowError(s.sessionId, s.syncFailedReason!);
          else if (!s.syncedToServer || failed) onSync?.(s.sessionId);
        }}
      >
        <SIcon name={look.icon} />
      </button>
    </div>
  );
}

/** A selection box's name: the session it selects, by project and start. */
export function selectLabel(project: string | null | undefined, start: string | null | undefined): string {
  const when = timeText(start) === 'N/A' ? 'start time unknown' : `started ${dateText(start)} ${timeText(start)}`;
  return `Select the session in ${project || 'an unknown project'}, ${when}`;
}

// One recorded session as a row; which actions show depends on the callbacks given.
export function SessionCard({
  session: s,
  isSelected = false,
  isActive = false,
  isProcessing = false,
  ProviderIcon,
  onSelect,
  onViewSession,
  onProcessSession,
  onRateSession,
  onSyncSession,
  onShowSyncError,
}: SessionCardProps) {
  const range = commitRangeText(s.firstCommitHash, s.latestCommitHash, !isActive && s.sessionEndTime !== null);
  const frame = isSelected
    ? 'border-primary bg-primary/5'
    : isActive
      ? 'border-2 border-success shadow-[0_0_12px] shadow-success/40'
      : 'border-base-300 hover:shadow-md hover:bg-primary/5';
  return (
    <div
      data-testid="session-card"
      data-session-id={s.sessionId}
      role={onViewSession ? 'link' : undefined}
      tabIndex={onViewSession ? 0 : undefined}
      className={`row-tooltips card relative border bg-base-100 transition focus-visible:outline-2 focus-visible:outline-offset-1 focus-visible:outline-primary ${frame} ${onViewSession ? 'cursor-pointer' : ''}`}
      onClick={() => onViewSession?.(s.sessionId)}
      onKeyDown={(e: KeyboardEvent) => {
        // A link opens on Enter; keys meant for the row's own controls stay theirs.
        if (e.key === 'Enter' && e.target === e.currentTarget && onViewSession) {
          e.preventDefault();
          onViewSession(s.sessionId);
        }
      }}
    >
      {isActive && (
        <span className="absolute -right-1 -top-1 flex h-4 w-4 items-center justify-center rounded-full bg-success text-[8px] text-white">●</span>
      )}
      <div className="flex items-center gap-3 px-4 py-3">
        {onSelect && (
          <input
            type="checkbox"
            // Ten boxes named alike say nothing: each names the session it selects.
            aria-label={selectLabel(s.projectName, s.sessionStartTime)}
            className="checkbox checkbox-sm"
            checked={isSelected}
            onClick={stop}
            onChange={(e) => onSelect(e.target.checked)}
          />
        )}
        <div className="flex items-center gap-1">
          <ProviderIcon providerId={s.provider} size={16} />
          {isActive && (
            <span className="badge badge-success badge-xs gap-1 text-white">
              <span className="h-1.5 w-1.5 rounded-full bg-white" />
              LIVE
            </span>
          )}
        </div>
        <div className="min-w-0 flex-1">
          <div className="flex min-w-0 items-center gap-2">
            <span className="truncate font-semibold" data-testid="session-project">
              {s.projectName}
            </span>
            {s.gitBranch && (
              <span className="badge badge-ghost badge-sm font-mono" title="Git branch">
                {s.gitBranch}
              </span>
            )}
            {range && (
              <span className="font-mono text-xs" title={range.tooltip} data-testid="commit-range">
                {range.alone ? range.first : <>{range.first} → {range.latest ?? <span className="opacity-70">UNSTAGED</span>}</>}
              </span>
            )}
          </div>
          <div className="flex flex-wrap items-center gap-x-4 text-xs text-base-content/70">
            {s.aiModelQualityScore !== null && (
              <span>
                <span className="hidden md:inline">Quality: </span>
                <span className={TONE_TEXT[scoreTone(s.aiModelQualityScore)]}>{s.aiModelQualityScore}%</span>
              </span>
            )}
            <span>
              <span className="hidden md:inline">Size: </span>
              {formatSize(s.fileSize)}
            </span>
            <span>
              <span className="hidden md:inline">Duration: </span>
              {formatCardDuration(s.durationMs)}
            </span>
            <span className="hidden sm:inline" data-testid="time-range">
              {timeText(s.sessionStartTime)} → {endTimeText(s.sessionStartTime, s.sessionEndTime)}
            </span>
            <span>{dateText(s.sessionStartTime)}</span>
          </div>
        </div>
        <div className="flex items-center gap-1">
          <AiBadge s={s} busy={isProcessing} onProcess={onProcessSession} />
          {onRateSession && (
            <RatingControl compact size="md" rating={s.assessmentRating} disabled={isProcessing} onRate={(v) => onRateSession(s.sessionId, v)} />
          )}
          {(onSyncSession || onShowSyncError) && <UploadBadge s={s} onSync={onSyncSession} onShowError={onShowSyncError} />}
        </div>
      </div>
      {s.aiModelSummary && <p className="line-clamp-2 px-4 pb-3 text-xs text-base-content/70">{s.aiModelSummary}</p>}
    </div>
  );
}
