import { useQueryClient } from '@tanstack/react-query';
import { Component, useCallback, useState, type ErrorInfo, type ReactNode } from 'react';
import { Link, useNavigate, useParams } from 'react-router-dom';
import { useNativeEvent } from '../../../lib/nativeEvents';
import type { SqlRow } from '../../../lib/types';
import { useConfigStore } from '../../../stores/configStore';
import { useLiveSessionStore, useSessionActivityTracking } from '../../../stores/liveSessionStore';
import { NO_KEY_NOTICE, SETTINGS_LINK, useToast } from '../../../stores/toastStore';
import { hasApiKey, type ProcessingProgress } from '../../ai';
import { ProviderIcon } from '../../../components/ProviderIcon';
import { useAuth } from '../../settings';
import { failureText, TranscriptControls, TranscriptTab, useSessionContent, useTranscriptSettings } from '../../transcripts';
import { LOCAL_SESSIONS_KEY } from '../api/localSessions';
import { processOneSession, queueSessionUpload, useRateSession } from '../api/sessionActions';
import { openFolder, sessionMetadataKey, useContextStats, useDiffStats, useSessionProject, useSessionRow } from '../api/sessionDetail';
import { useSessionMetrics } from '../api/sessionMetrics';
import { formatLongDuration, formatSize, formatTabSize, noCommitFlag, repoLabel } from '../model/format';
import { toPhaseAnalysis, type RatingValue } from '../model/phases';
import { ChangesView } from './ChangesView';
import { ContextFilesView } from './ContextFilesView';
import { SIcon, type SessionIconName } from './icons';
import { MetricsView } from './MetricsView';
import { PhaseTimeline } from './PhaseTimeline';
import { RatingControl } from './RatingControl';

type Tab = 'transcript' | 'phase-timeline' | 'metrics' | 'context' | 'changes';

const str = (v: SqlRow[string] | undefined): string | null => (typeof v === 'string' && v !== '' ? v : null);
const num = (v: SqlRow[string] | undefined): number | null => (typeof v === 'number' ? v : null);

// A stored AI result that does not parse is left out rather than failing the page.
function parseJson(v: SqlRow[string] | undefined): unknown {
  if (typeof v !== 'string' || v === '') return null;
  try {
    return JSON.parse(v);
  } catch {
    console.warn('A stored AI result of this session is not valid JSON; it is not shown');
    return null;
  }
}

function eventSessionId(payload: unknown): string | undefined {
  if (typeof payload === 'string') return payload;
  if (payload && typeof payload === 'object') {
    const id = (payload as { sessionId?: unknown; session_id?: unknown }).sessionId ?? (payload as { session_id?: unknown }).session_id;
    return typeof id === 'string' ? id : undefined;
  }
  return undefined;
}

/** One failing view of the page shows its error instead of an empty window. */
export class DetailErrorBoundary extends Component<{ children: ReactNode; resetKey?: string }, { error: Error | null; key?: string }> {
  state: { error: Error | null; key?: string } = { error: null };
  static getDerivedStateFromError(error: Error) {
    return { error };
  }
  static getDerivedStateFromProps(props: { resetKey?: string }, state: { error: Error | null; key?: string }) {
    return props.resetKey !== state.key ? { error: null, key: props.resetKey } : null;
  }
  componentDidCatch(error: Error, info: ErrorInfo) {
    console.error('The session view failed:', error, info.componentStack);
  }
  render() {
    if (this.state.error)
      return (
        <div className="space-y-3">
          <Link to="/sessions" className="btn btn-sm">
            ← Back to Sessions
          </Link>
          <div role="alert" className="alert alert-error">
            <span>This view could not be shown: {this.state.error.message}</span>
          </div>
        </div>
      );
    return this.props.children;
  }
}

function ProcessingStepCard({ step }: { step: ProcessingProgress }) {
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

function TabButton({ id, current, icon, label, onClick, extra, tone, tip }: {
  id: Tab;
  current: Tab;
  icon: SessionIconName;
  label: string;
  onClick: (t: Tab) => void;
  extra?: ReactNode;
  tone?: string;
  tip?: string;
}) {
  return (
    <button
      type="button"
      role="tab"
      title={tip ?? label}
      aria-selected={current === id}
      data-tab={id}
      className={`tab gap-1 ${current === id ? 'tab-active' : ''} ${tone ?? ''}`}
      onClick={() => onClick(id)}
    >
      <SIcon name={icon} />
      <span className="hidden sm:inline">{label}</span>
      {extra}
    </button>
  );
}

function SessionDetail({ sessionId }: { sessionId: string }) {
  const client = useQueryClient();
  const navigate = useNavigate();
  const toast = useToast();
  const { user } = useAuth();
  const withKey = hasApiKey(useConfigStore((s) => s.aiApiKeys));
  useSessionActivityTracking();
  const isActive = useLiveSessionStore((s) => s.isSessionActive);
  useLiveSessionStore((s) => s.activeSessions);

  const rowQ = useSessionRow(sessionId);
  const row = rowQ.data;
  const projectQ = useSessionProject(sessionId);
  const [tab, setTab] = useState<Tab>('transcript');
  const settings = useTranscriptSettings();
  const [processing, setProcessing] = useState(false);
  const [step, setStep] = useState<ProcessingProgress | null>(null);
  const [pending, setPending] = useState(false);
  const rate = useRateSession();

  const content = useSessionContent(str(row?.session_id), str(row?.provider), str(row?.file_path), { preview: true });
  const metrics = useSessionMetrics(row ? sessionId : '');

  const cwd = str(row?.cwd);
  const first = str(row?.first_commit_hash);
  const latest = str(row?.latest_commit_hash);
  const end = num(row?.session_end_time);
  const noCommit = noCommitFlag(first, latest, end);
  const diffStats = useDiffStats(
    sessionId,
    cwd && first ? { cwd, firstCommitHash: first, latestCommitHash: latest, isActive: noCommit } : null,
    !!row && tab !== 'changes',
  );
  const contextStats = useContextStats(sessionId, cwd, !!row && tab !== 'context');

  const onEvent = useCallback(
    (payload: unknown) => {
      if (eventSessionId(payload) !== sessionId) return;
      void client.invalidateQueries({ queryKey: sessionMetadataKey(sessionId) });
      void client.invalidateQueries({ queryKey: ['session-content', sessionId] });
      void client.invalidateQueries({ queryKey: ['session-git-diff-stats', sessionId] });
      setPending(true);
    },
    [client, sessionId],
  );
  useNativeEvent('session-updated', onEvent);
  useNativeEvent('session-synced', onEvent);
  useNativeEvent('session-sync-failed', onEvent);

  const selectTab = (t: Tab) => {
    setTab(t);
    if (t === 'changes') setPending(false);
  };

  const process = async () => {
    if (!row || !content.timeline || processing) return;
    setProcessing(true);
    setStep(null);
    try {
      await processOneSession({
        sessionId,
        provider: String(row.provider),
        filePath: String(row.file_path ?? ''),
        mode: 'full',
        withKey,
        user,
        onProgress: setStep,
      });
      await client.invalidateQueries({ queryKey: sessionMetadataKey(sessionId) });
      await client.invalidateQueries({ queryKey: ['session-content', sessionId] });
      await client.invalidateQueries({ queryKey: ['session-metrics', sessionId] });
      await client.invalidateQueries({ queryKey: LOCAL_SESSIONS_KEY });
      if (withKey) toast.success('Processing complete! Metrics calculated and AI summary generated.');
      else toast.info(NO_KEY_NOTICE, undefined, SETTINGS_LINK);
    } catch (e) {
      console.error('Failed to process:', e);
      toast.error(`Failed to process: ${failureText(e)}`);
    } finally {
      setProcessing(false);
      setStep(null);
    }
  };

  const onRate = (v: RatingValue) =>
    rate.mutateAsync({ sessionId, rating: v }).then(
      async () => {
        await client.invalidateQueries({ queryKey: sessionMetadataKey(sessionId) });
        toast.success('Rating saved!');
      },
      (e) => {
        console.error('Failed to rate session:', e);
        toast.error(`Failed to save rating: ${failureText(e)}`);
      },
    );

  const queue = async () => {
    try {
      const r = await queueSessionUpload(sessionId, !!user);
      if (r.kind === 'signed-out') navigate('/');
      else if (r.kind === 'not-found') toast.error('Session not found');
      else if (r.kind === 'sync-off') toast.warning('Uploading is off for this provider (sync mode "Nothing"): this session is not uploaded.');
      else {
        toast.success('Session queued for upload. Check the Upload Queue page for status.');
        if (!r.ended) toast.warning('This session has no end time yet: it is uploaded once it has ended.');
        await client.invalidateQueries({ queryKey: sessionMetadataKey(sessionId) });
      }
    } catch (e) {
      console.error('Failed to queue session for upload:', e);
      toast.error(`Failed to queue session: ${failureText(e)}`);
    }
  };

  if (rowQ.isLoading)
    return (
      <div className="flex h-64 items-center justify-center">
        <span className="loading loading-spinner loading-lg" />
      </div>
    );
  if (rowQ.error || !row)
    return (
      <div className="space-y-3">
        <Link to="/sessions" className="btn btn-sm">
          ← Back to Sessions
        </Link>
        <div role="alert" className="alert alert-error" data-testid="session-error">
          <span>{rowQ.error ? failureText(rowQ.error) : 'Session not found'}</span>
        </div>
      </div>
    );

  const phases = toPhaseAnalysis(parseJson(row.ai_model_phase_analysis));
  const aiMetadata = parseJson(row.ai_model_metadata) as SqlRow[string];
  const summary = str(row.ai_model_summary);
  const score = num(row.ai_model_quality_score) || null;
  const live = end !== null && isActive(sessionId, new Date(end).toISOString());
  const messageCount = content.timeline ? content.timeline.items.filter((i) => i.displayType !== 'group').length : 0;
  const start = num(row.session_start_time);
  const size = num(row.file_size);
  const project = projectQ.data ?? null;
  const repo = project ? str(project.github_repo) : null;
  const failed = str(row.sync_failed_reason);
  const synced = row.synced_to_server === 1;
  const completed = !!summary;
  const busyLabel = step ? `${step.name} (${step.percentage}%)` : 'Processing...';
  const tabBadge = (n: number, cls: string) => n > 0 && <span className={`badge badge-xs ${cls}`}>{n}</span>;
  const ctx = contextStats.data;
  const diff = diffStats.data;

  return (
    <div className="space-y-4" data-testid="session-detail">
      <div className="flex items-center gap-3">
        <h1 className="text-3xl font-bold">Session Detail</h1>
        {live && <span className="badge badge-success animate-pulse text-white">LIVE</span>}
        <div className="flex-1" />
        <Link to="/sessions" className="btn btn-sm">
          Back to Sessions
        </Link>
      </div>

      <div className="card border border-base-300 bg-base-100 p-4" data-testid="session-info">
        <div className="flex flex-col gap-3 lg:flex-row lg:items-center">
          <div className="flex flex-1 flex-wrap items-center gap-x-2 gap-y-1 text-sm">
            <ProviderIcon providerId={String(row.provider)} size={20} />
            <span className="font-semibold">{str(row.project_name) ?? 'Unknown Project'}</span>
            <span className="opacity-70">•</span>
            <span>{start ? new Date(start).toLocaleString() : 'N/A'}</span>
            <span className="opacity-70">•</span>
            <span>{String(row.provider)}</span>
            <span className="opacity-70">•</span>
            <span>{formatLongDuration(num(row.duration_ms))}</span>
            <span className="opacity-70">•</span>
            <span data-testid="message-count">{messageCount} msg</span>
            <span className="opacity-70">•</span>
            {size === null ? <span className="badge badge-sm">Metrics Only</span> : <span>{formatSize(size)}</span>}
            <span className="opacity-70">•</span>
            {failed !== null || (typeof row.sync_failed_reason === 'string' && row.sync_failed_reason !== null) ? (
              <button type="button" className="text-error" title="Sync failed - Click to view error" onClick={() => toast.error(failed || 'Unknown error', 10_000)}>
                <SIcon name="warning" />
              </button>
            ) : synced ? (
              <span className="text-success" title="Synced to server">
                <SIcon name="check-circle" />
              </span>
            ) : (
              <button type="button" className="text-base-content/70" title="Click to sync to server" data-testid="sync-icon" onClick={() => void queue()}>
                <SIcon name="cloud-up" />
              </button>
            )}
          </div>
          <button
            type="button"
            disabled={processing}
            title={processing ? 'Processing...' : completed ? 'Metrics already processed' : 'Process session with AI'}
            className={`btn btn-sm ${completed ? 'btn-secondary' : 'btn-warning'}`}
            onClick={() => void process()}
          >
            {processing ? <span className="loading loading-spinner loading-xs" /> : <SIcon name="bolt" />}
            <span className="hidden md:inline">{processing ? busyLabel : completed ? 'AI Processed ✓' : 'Process Session'}</span>
            <span className="md:hidden">{processing ? busyLabel : completed ? 'Processed ✓' : 'Process'}</span>
          </button>
        </div>
        <div className="mt-3 grid grid-cols-1 gap-3 sm:grid-cols-2 lg:grid-cols-4">
          {repo && (
            <div className="rounded-box bg-base-200 p-2 text-sm">
              <div className="text-xs opacity-70">Repository:</div>
              <a href={repo} title={repo} target="_blank" rel="noreferrer" className="link flex items-center gap-1 break-all">
                <SIcon name="repo" />
                {repoLabel(repo)}
              </a>
            </div>
          )}
          {(str(row.git_branch) || first) && (
            <div className="rounded-box bg-base-200 p-2 text-sm">
              {str(row.git_branch) && (
                <div>
                  <span className="text-xs opacity-70">Branch: </span>
                  <span className="font-mono">{str(row.git_branch)}</span>
                </div>
              )}
              {first && (
                <div>
                  <span className="text-xs opacity-70">Commits: </span>
                  {latest && latest !== first ? (
                    <button type="button" className="link font-mono" title={`View changes: ${first} → ${latest}`} onClick={() => selectTab('changes')}>
                      {first.slice(0, 7)} → {latest.slice(0, 7)}
                    </button>
                  ) : (
                    <button type="button" className="link font-mono" title={`View unstaged changes from ${first}`} onClick={() => selectTab('changes')}>
                      {first.slice(0, 7)} → <span className="opacity-70">UNSTAGED</span>
                    </button>
                  )}
                </div>
              )}
            </div>
          )}
          {cwd && (
            <div className="rounded-box bg-base-200 p-2 text-sm">
              <div className="text-xs opacity-70">Working directory:</div>
              <button type="button" className="link break-all text-left font-mono" title="Click to open in OS" onClick={() => void openFolder(cwd)}>
                {cwd}
              </button>
            </div>
          )}
          <div className="rounded-box bg-base-200 p-2 text-sm">
            <RatingControl size="md" rating={str(row.assessment_rating)} onRate={(v) => void onRate(v)} />
          </div>
        </div>
        {summary && <div className="mt-3 rounded-box bg-base-200 p-3 text-sm">{summary}</div>}
      </div>

      {step && <ProcessingStepCard step={step} />}

      <div className="flex flex-wrap items-center gap-2">
        <div role="tablist" className="tabs tabs-boxed flex-1">
          <TabButton id="transcript" current={tab} icon="chat" label="Transcript" onClick={selectTab} />
          {phases && <TabButton id="phase-timeline" current={tab} icon="timeline" label="Timeline" onClick={selectTab} />}
          <TabButton id="metrics" current={tab} icon="chart" label="Metrics" onClick={selectTab} />
          {cwd && (
            <TabButton
              id="context"
              current={tab}
              icon="document"
              label="Context"
              onClick={selectTab}
              extra={tab !== 'context' && ctx && ctx.fileCount > 0 && <span className="badge badge-info badge-xs">{formatTabSize(ctx.totalSize)}</span>}
            />
          )}
          {cwd && first && (
            <TabButton
              id="changes"
              current={tab}
              icon="branch"
              label="Changes"
              onClick={selectTab}
              tip={pending && tab !== 'changes' ? 'New changes detected' : 'Changes'}
              tone={pending && tab !== 'changes' ? 'text-primary animate-pulse' : ''}
              extra={
                tab !== 'changes' && (
                  <>
                    {diff && tabBadge(diff.additions, 'badge-success')}
                    {diff && tabBadge(diff.deletions, 'badge-error')}
                    {pending && <span className="h-2 w-2 animate-pulse rounded-full bg-primary" />}
                  </>
                )
              }
            />
          )}
        </div>
        {tab === 'transcript' && (
          <TranscriptControls order={settings.order} onToggleOrder={settings.toggleOrder} showMeta={settings.showMeta} onShowMetaChange={settings.setShowMeta} />
        )}
      </div>

      <DetailErrorBoundary resetKey={`${sessionId}:${tab}`}>
        {tab === 'transcript' && (
          <TranscriptTab
            timeline={content.timeline}
            loading={content.loading}
            error={content.error}
            order={settings.order}
            showMeta={settings.showMeta}
            unreadableLines={content.unreadableLines}
            preview={content.preview}
          />
        )}
        {tab === 'phase-timeline' && phases && <PhaseTimeline analysis={phases} />}
        {tab === 'metrics' && (
          <MetricsView
            sessionId={sessionId}
            metrics={metrics.metrics}
            loading={metrics.loading}
            error={metrics.error}
            onProcess={!summary && !score ? () => void process() : undefined}
            processing={processing}
            aiSummary={summary}
            aiQualityScore={score}
            aiMetadata={(aiMetadata ?? null) as never}
          />
        )}
        {tab === 'context' && cwd && <ContextFilesView session={{ sessionId, cwd }} transcript={content.fileContent} />}
        {tab === 'changes' && cwd && first && (
          <ChangesView
            session={{
              sessionId,
              cwd,
              first_commit_hash: first,
              latest_commit_hash: latest,
              session_start_time: start,
              session_end_time: end,
            }}
            hasPendingChanges={pending}
            onRefresh={() => setPending(false)}
          />
        )}
      </DetailErrorBoundary>
    </div>
  );
}

export function SessionDetailPage() {
  const { sessionId = '' } = useParams();
  return (
    <DetailErrorBoundary resetKey={sessionId}>
      <SessionDetail key={sessionId} sessionId={sessionId} />
    </DetailErrorBoundary>
  );
}
