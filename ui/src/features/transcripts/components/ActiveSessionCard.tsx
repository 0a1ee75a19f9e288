import { useQueryClient } from '@tanstack/react-query';
import { useEffect, type ComponentType, type MouseEvent } from 'react';
import { listen } from '../../../lib/bridge';
import { activeDiffStatsKey, useActiveDiffStats } from '../api/useActiveDiffStats';
import { sessionTailKey, useSessionTail } from '../api/useSessionContent';
import {
  commitRange,
  formatDuration,
  formatSize,
  processingSquare,
  uploadSquare,
  type StatusSquare,
} from '../model/viewRules';
import { Icon, TEXT_COLOR } from './icons';
import { MessageCard, ToolPairRow } from './MessageCard';
import { scrollRegion } from '../../../lib/scrollRegion';
import { localeDate, localeTime, rangeEndText } from '../../../lib/localeFormat';

export type Rating = 'thumbs_up' | 'meh' | 'thumbs_down';

export interface ActiveSession {
  sessionId: string;
  provider: string;
  projectName: string;
  sessionStartTime?: Date | string | number | null;
  sessionEndTime?: Date | string | number | null;
  durationMs?: number | null;
  filePath?: string | null;
  fileSize?: number | null;
  cwd?: string | null;
  gitBranch?: string | null;
  firstCommitHash?: string | null;
  latestCommitHash?: string | null;
  aiModelSummary?: string | null;
  aiModelQualityScore?: number | null;
  processingStatus?: string | null;
  assessmentStatus?: string | null;
  assessmentRating?: Rating | null;
  syncedToServer: boolean;
  syncFailedReason?: string | null;
}

export interface RatingControlProps {
  value: Rating | null;
  onChange: (v: Rating) => void;
  disabled?: boolean;
  size?: 'sm' | 'md';
  compact?: boolean;
}

function FallbackRating({ value, onChange, disabled }: RatingControlProps) {
  const options: Array<[Rating, string]> = [
    ['thumbs_up', 'Good'],
    ['meh', 'Meh'],
    ['thumbs_down', 'Bad'],
  ];
  return (
    <div className="join">
      {options.map(([v, label]) => (
        <button key={v} type="button" disabled={disabled} aria-label={v} aria-pressed={value === v} className={`btn join-item btn-xs ${value === v ? 'btn-active' : ''}`} onClick={() => onChange(v)}>
          {label}
        </button>
      ))}
    </div>
  );
}

function time(t: ActiveSession['sessionStartTime']): Date | undefined {
  if (t === null || t === undefined || t === '') return undefined;
  const d = t instanceof Date ? t : new Date(t);
  return Number.isNaN(d.getTime()) ? undefined : d;
}

function Square({ sq, onClick, spinning }: { sq: StatusSquare; onClick?: (e: MouseEvent) => void; spinning?: boolean }) {
  return (
    <div className="tooltip tooltip-bottom" data-tip={spinning ? 'Processing...' : sq.tooltip}>
      <button
        type="button"
        aria-label={spinning ? 'Processing...' : sq.tooltip}
        className={`btn btn-square btn-sm btn-ghost ${TEXT_COLOR[sq.color]}`}
        onClick={onClick}
      >
        {spinning || sq.picture === 'none' ? <span className="loading loading-spinner loading-xs text-info" /> : <Icon name={sq.picture} />}
      </button>
    </div>
  );
}

function eventSessionId(payload: unknown): string | undefined {
  if (typeof payload === 'string') return payload;
  if (payload && typeof payload === 'object') {
    const p = payload as { sessionId?: unknown; session_id?: unknown };
    const id = p.sessionId ?? p.session_id;
    return typeof id === 'string' ? id : undefined;
  }
  return undefined;
}

export function ActiveSessionCard({
  session,
  live,
  busy: busyFlag = false,
  onOpen,
  onProcess,
  onRate,
  onQueue,
  onShowError,
  ProviderIcon,
  RatingControl = FallbackRating,
}: {
  session: ActiveSession;
  live: boolean;
  busy?: boolean;
  onOpen: (sessionId: string) => void;
  onProcess?: (sessionId: string) => void;
  onRate?: (sessionId: string, value: Rating) => void;
  onQueue?: (sessionId: string) => void;
  onShowError?: (sessionId: string, reason: string) => void;
  ProviderIcon?: ComponentType<{ provider: string; className?: string }>;
  RatingControl?: ComponentType<RatingControlProps>;
}) {
  const s = session;
  const busy = busyFlag || s.processingStatus === 'processing';
  const tail = useSessionTail(s.sessionId, s.provider, s.filePath);
  const diff = useActiveDiffStats({ ...s, live });
  const qc = useQueryClient();

  useEffect(() => {
    let stop: (() => void) | undefined;
    let gone = false;
    listen('session-updated', (e) => {
      if (eventSessionId(e.payload) !== s.sessionId) return;
      qc.invalidateQueries({ queryKey: sessionTailKey(s.sessionId, s.provider, s.filePath ?? '') });
      qc.invalidateQueries({ queryKey: activeDiffStatsKey(s.sessionId) });
    })
      .then((un) => (gone ? un() : (stop = un)))
      .catch((e) => console.warn('Failed to listen for session updates:', e));
    return () => {
      gone = true;
      stop?.();
    };
  }, [qc, s.sessionId, s.provider, s.filePath]);

  const range = commitRange(s.firstCommitHash, s.latestCommitHash, !live && !!s.sessionEndTime);
  const start = time(s.sessionStartTime);
  const end = time(s.sessionEndTime);
  const size = s.filePath ? formatSize(s.fileSize) : undefined;
  const score = s.aiModelQualityScore;
  const scoreColor = score == null ? '' : score >= 80 ? 'text-success' : score >= 60 ? 'text-warning' : 'text-error';
  const proc = processingSquare(s);
  const upload = uploadSquare(s);
  const items = tail.timeline?.items ?? [];
  const last = items.length ? items[items.length - 1] : undefined;
  const stop = (e: MouseEvent) => e.stopPropagation();

  return (
    <div
      className="card cursor-pointer border-2 border-success bg-base-100 shadow-lg transition-shadow hover:shadow-xl"
      onClick={() => onOpen(s.sessionId)}
      data-testid="active-session-card"
    >
      <div className="card-body gap-3 p-4">
        <div className="flex items-start justify-between gap-3">
          <div className="min-w-0">
            <div className="flex flex-wrap items-center gap-2">
              {ProviderIcon && <ProviderIcon provider={s.provider} className="h-7 w-7" />}
              <span className="text-lg font-semibold">{s.projectName}</span>
              {s.gitBranch && <span className="badge badge-sm font-mono">{s.gitBranch}</span>}
              {range && (
                <span className="font-mono text-xs" title={range.tooltip} data-testid="commit-range">
                  {range.first}
                  {range.second !== undefined && (
                    <>
                      {' → '}
                      {range.second === 'UNSTAGED' ? <span className="opacity-70">UNSTAGED</span> : range.second}
                    </>
                  )}
                </span>
              )}
            </div>
            <div className="mt-1 flex flex-wrap items-center gap-3 text-xs opacity-80">
              {score != null && (
                <span>
                  Quality: <span className={scoreColor}>{score}%</span>
                </span>
              )}
              {size && <span>Size: {size}</span>}
              <span>Duration: {formatDuration(s.durationMs)}</span>
              <span className="hidden md:inline">
                {start ? localeTime(start) : 'N/A'} → {end ? rangeEndText(start ?? null, end) : 'N/A'}
              </span>
              <span>{start ? localeDate(start, 'en-US', { month: 'short', day: 'numeric' }) : 'N/A'}</span>
              {diff.data && (diff.data.additions > 0 || diff.data.deletions > 0) && (
                <span className="flex items-center gap-1">
                  <Icon name="arrow-up" className="h-3 w-3 text-success" />
                  <span className="text-success">{diff.data.additions}</span>
                  <Icon name="arrow-down" className="h-3 w-3 text-error" />
                  <span className="text-error">{diff.data.deletions}</span>
                </span>
              )}
            </div>
          </div>
          <div className="flex shrink-0 items-center gap-1">
            {live && <span className="badge badge-success">LIVE</span>}
            <Square
              sq={proc}
              spinning={busy}
              onClick={(e) => {
                stop(e);
                if (proc.clickable && !busy) onProcess?.(s.sessionId);
              }}
            />
            {onRate && (
              <div onClick={stop}>
                <RatingControl value={s.assessmentRating ?? null} onChange={(v) => onRate(s.sessionId, v)} disabled={busy} size="md" compact />
              </div>
            )}
            {(onQueue || onShowError) && (
              <Square
                sq={upload}
                onClick={(e) => {
                  stop(e);
                  if (!upload.clickable) return;
                  if (s.syncFailedReason && onShowError) onShowError(s.sessionId, s.syncFailedReason);
                  else if (!s.syncedToServer && onQueue) onQueue(s.sessionId);
                }}
              />
            )}
          </div>
        </div>
        {s.aiModelSummary && <div className="rounded bg-base-200 p-2 text-sm">{s.aiModelSummary}</div>}
        <div className="divider my-0" />
        <div className="flex items-center gap-2 text-xs font-semibold uppercase opacity-70">
          Latest Activity {tail.loading && <span className="loading loading-spinner loading-xs" />}
        </div>
        <div {...scrollRegion('Latest activity')} className="max-h-96 overflow-auto">
          {last ? (
            last.displayType === 'group' ? (
              <ToolPairRow group={last} />
            ) : (
              <MessageCard item={last} />
            )
          ) : (
            <div className="text-sm italic opacity-70">No messages yet</div>
          )}
        </div>
      </div>
    </div>
  );
}
