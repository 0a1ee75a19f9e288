import { useCallback, useEffect, useRef, useState } from 'react';
import { Link, useParams } from '../../../lib/router';
import { useLiveRule, useSessionActivityTracking } from '../../../stores/liveSessionStore';
import { failureText } from '../../../lib/errors';
import { TranscriptControls, TranscriptTab, useSessionContent, useTranscriptSettings } from '../../transcripts';
import { changesDiffArgs, useContextStats, useDiffStats, useSessionDetail, useSessionEvents, useSessionRepo } from '../api/sessionDetail';
import { useSessionMetrics } from '../api/sessionMetrics';
import { detailTabs, type DetailTab } from '../model/sessionDetail';
import { BackToSessions } from './BackToSessions';
import { ChangesView } from './ChangesView';
import { ContextFilesView } from './ContextFilesView';
import { DetailErrorBoundary } from './DetailErrorBoundary';
import { MetricsView } from './MetricsView';
import { PhaseTimeline } from './PhaseTimeline';
import { ProcessingStepCard, SessionInfoCard } from './SessionInfoCard';
import { SessionTabBar } from './SessionTabs';
import { useSessionDetailActions } from './useSessionDetailActions';

function SessionDetail({ sessionId }: { sessionId: string }) {
  useSessionActivityTracking();
  const isActive = useLiveRule();

  const detail = useSessionDetail(sessionId);
  const session = detail.data;
  const repo = useSessionRepo(sessionId).data ?? null;
  const [tab, setTab] = useState<DetailTab>('transcript');
  const settings = useTranscriptSettings();
  const [pending, setPending] = useState(false);

  const source = session?.source;
  const content = useSessionContent(source?.sessionId, source?.provider, source?.filePath, { preview: true });
  const metrics = useSessionMetrics(session ? sessionId : '');
  const actions = useSessionDetailActions(sessionId, session, !!content.timeline);

  const cwd = session?.cwd ?? null;
  const first = session?.firstCommit ?? null;
  const latest = session?.latestCommit ?? null;
  const end = session?.endTime ?? null;
  // The one live rule of the page: the header, the Changes badge and its tab
  // follow it. A session with an end time is live while it is being written.
  const live = end !== null && isActive(sessionId, new Date(end).toISOString());
  const ended = end !== null && !live;
  const diffStats = useDiffStats(
    sessionId,
    cwd && first
      ? changesDiffArgs({ cwd, firstCommit: first, latestCommit: latest, startTime: session?.startTime ?? null, endTime: end, live: !ended })
      : null,
    !!session && tab !== 'changes',
  );
  const contextStats = useContextStats(sessionId, cwd, !!session && tab !== 'context');

  // Opened from a card (which is gone now) or a link: the keyboard goes on
  // from the page's heading, not from the top of the window.
  const heading = useRef<HTMLHeadingElement>(null);
  const shown = !!session;
  useEffect(() => {
    const now = document.activeElement;
    if (shown && (!now || now === document.body || !now.isConnected)) heading.current?.focus({ preventScroll: true });
  }, [shown, sessionId]);

  const markPending = useCallback(() => setPending(true), []);
  useSessionEvents(sessionId, markPending);

  const selectTab = (t: DetailTab) => {
    setTab(t);
    if (t === 'changes') setPending(false);
  };

  if (detail.isLoading)
    return (
      <div className="flex h-64 items-center justify-center">
        <span className="loading loading-spinner loading-lg" />
      </div>
    );
  if (detail.error || !session)
    return <BackToSessions testId="session-error" message={detail.error ? failureText(detail.error) : 'Session not found'} />;

  const { phases, summary, qualityScore: score } = session;
  const messageCount = content.timeline ? content.timeline.items.filter((i) => i.displayType !== 'group').length : 0;

  return (
    <div className="space-y-4" data-testid="session-detail">
      <div className="flex items-center gap-3">
        <h1 ref={heading} tabIndex={-1} className="text-3xl font-bold outline-none" data-testid="detail-heading">
          Session Detail
        </h1>
        {live && <span className="badge badge-success text-white">LIVE</span>}
        <div className="flex-1" />
        <Link to="/sessions" className="btn btn-sm">
          Back to Sessions
        </Link>
      </div>

      <SessionInfoCard
        session={session}
        repo={repo}
        messageCount={messageCount}
        actions={actions}
        ended={ended}
        onShowChanges={() => selectTab('changes')}
      />

      {actions.step && <ProcessingStepCard step={actions.step} />}

      <div className="flex flex-wrap items-center gap-2">
        <SessionTabBar
          tabs={detailTabs(session)}
          current={tab}
          onSelect={selectTab}
          context={contextStats.data}
          diff={diffStats.data}
          pendingChanges={pending}
        />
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
            unreadableCharacters={content.unreadableCharacters}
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
            onProcess={!summary && !score ? actions.process : undefined}
            processing={actions.processing}
            aiSummary={summary}
            aiQualityScore={score}
            aiMetadata={session.aiMetadata}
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
              session_start_time: session.startTime,
              session_end_time: end,
            }}
            live={!ended}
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
