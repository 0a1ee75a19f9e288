import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate, useSearchParams } from '../../../lib/router';
import { ConfirmDialog } from '../../../components/ConfirmDialog';
import { ProviderIcon } from '../../../components/ProviderIcon';
import { Spinner } from '../../../components/Spinner';
import { writeLocal } from '../../../lib/localStore';
import { useSessionsHidden } from '../../../lib/storeNotice';
import { SESSION_ROW_EVENTS, useEventInvalidation } from '../../../lib/nativeEvents';
import { useLiveRule, useLiveSessionStore, useSessionActivityTracking } from '../../../stores/liveSessionStore';
import { useToast } from '../../../stores/toastStore';
import { useAuth } from '../../settings';
import { failureText } from '../../../lib/errors';
import { ActiveSessionCard, type RatingControlProps as ActiveRatingProps } from '../../transcripts';
import { PAGE_SIZE, useBulkTargetsReader, useInvalidateLocalSessions, useSessionPages } from '../api/localSessions';
import { useProjectChoices } from '../api/projects';
import { queueSessionUpload, useRateSession } from '../api/sessionActions';
import { confirmMessage, takeForMode, type ProcessingMode } from '../model/bulk';
import { emptyListText, type DateFilter } from '../model/dateFilter';
import type { LocalSession } from '../model/localSession';
import type { RatingValue } from '../model/phases';
import {
  bulkTarget,
  listFilters,
  selectedTargets,
  shownRows,
  storedActiveOnly,
  storedDateFilter,
  storedProvider,
  toggled,
} from '../model/sessionList';
import { SIcon } from './icons';
import { ProcessingModeModal } from './ProcessingModeModal';
import { RatingControl } from './RatingControl';
import { RescanProgress } from './RescanProgress';
import { SelectionBar } from './SelectionBar';
import { SessionFilterBar } from './SessionFilterBar';
import { SessionRow, VirtualRows, type RowActions } from './SessionRows';
import { SessionsHeader } from './SessionsHeader';
import { sessionLabel, SyncFailedDialog } from './SyncFailedDialog';
import { useBulkProcessing as useBulkProcessingFor } from './useBulkProcessing';

const ActiveProviderIcon = ({ provider, className }: { provider: string; className?: string }) => (
  <ProviderIcon providerId={provider} className={className} />
);
const ActiveRating = ({ value, onChange, disabled, size, compact }: ActiveRatingProps) => (
  <RatingControl rating={value} onRate={onChange} disabled={disabled} size={size} compact={compact} />
);

export { prefetch } from '../api/openingRead';

function syncErrorSession(sessions: readonly LocalSession[], sessionId: string): string {
  const s = sessions.find((x) => x.sessionId === sessionId);
  return s ? sessionLabel(s.projectName, s.sessionStartTime) : sessionId;
}

export function SessionsPage() {
  const navigate = useNavigate();
  const toast = useToast();
  const [params, setParams] = useSearchParams();
  const { user } = useAuth();
  const invalidate = useInvalidateLocalSessions();
  // A store that cannot be read is not asked: the header says why in place of the count.
  const hidden = useSessionsHidden();
  useSessionActivityTracking();
  useEventInvalidation(SESSION_ROW_EVENTS);

  const [provider, setProvider] = useState(storedProvider);
  const [dateFilter, setDateFilter] = useState<DateFilter>(storedDateFilter);
  const [activeOnly, setActiveOnly] = useState(storedActiveOnly);
  const project = params.get('project') || 'all';
  useEffect(() => writeLocal('sessions.providerFilter', provider), [provider]);
  useEffect(() => writeLocal('sessions.dateFilter', JSON.stringify(dateFilter)), [dateFilter]);
  useEffect(() => writeLocal('sessions.activeFilter', activeOnly ? 'true' : 'false'), [activeOnly]);

  const filters = useMemo(() => listFilters(provider, project, dateFilter), [provider, project, dateFilter]);
  const empty = emptyListText({ dateFilter, provider, project });
  const list = useSessionPages(filters, !hidden);
  const projects = useProjectChoices(!hidden);
  const readBulkTargets = useBulkTargetsReader();

  const isActiveFn = useLiveRule();
  const { live, activeMode, shown } = shownRows(list.sessions, (s) => isActiveFn(s.sessionId, s.sessionEndTime), activeOnly);

  const [selectionMode, setSelectionMode] = useState(false);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [mode, setMode] = useState<ProcessingMode>('full');
  const [modeModal, setModeModal] = useState<number | null>(null);
  const [confirm, setConfirm] = useState<number | null>(null);
  const [clearConfirm, setClearConfirm] = useState(false);
  const [syncError, setSyncError] = useState<{ sessionId: string; error: string } | null>(null);

  const endRun = useCallback(() => {
    setSelectionMode(false);
    setSelected(new Set());
  }, []);
  const b = useBulkProcessingFor(filters, endRun);
  const rate = useRateSession();

  const onRate = (sessionId: string, rating: RatingValue) =>
    rate.mutateAsync({ sessionId, rating }).then(
      () => toast.success('Rating saved!'),
      (e) => {
        console.error('Failed to rate session:', e);
        toast.error(`Failed to save rating: ${failureText(e)}`);
      },
    );

  const onSync = async (sessionId: string) => {
    try {
      const r = await queueSessionUpload(sessionId, !!user);
      if (r.kind === 'signed-out') navigate('/');
      else if (r.kind === 'not-found') toast.error('Session not found');
      else if (r.kind === 'sync-off') {
        toast.info('Uploading is off for this provider: choose a sync mode to upload its sessions.');
        navigate(`/provider/${r.provider}#sync-mode`);
      } else {
        toast.success('Session queued for upload. Check the Upload Queue page for status.');
        if (!r.ended) toast.warning('This session has no end time yet: it is uploaded once it has ended.');
        await invalidate();
      }
    } catch (e) {
      console.error('Failed to queue session for upload:', e);
      toast.error(`Failed to queue session: ${failureText(e)}`);
    }
  };

  const bulkRunning = b.bulk !== null;
  const loadMore = list.loadMore;
  const resetKey = JSON.stringify(filters);

  const processSelected = () => {
    const taken = selectedTargets(list.sessions, selected, mode);
    if (taken.length === 0) {
      toast.info(mode === 'core' ? 'No sessions selected.' : 'No sessions selected or all selected sessions already have AI processing.');
      return;
    }
    setConfirm(taken.length);
  };

  const processAll = () => {
    if (list.total === 0) {
      toast.info('No sessions found.');
      return;
    }
    setModeModal(list.total);
  };

  const chooseMode = async (m: ProcessingMode) => {
    setModeModal(null);
    try {
      const taken = takeForMode(await readBulkTargets(filters), m);
      if (taken.length === 0) {
        toast.info('All sessions already processed.');
        return;
      }
      setMode(m);
      setSelected(new Set(taken.map((t) => t.sessionId)));
      setSelectionMode(true);
      await b.runBulk(taken, m);
    } catch (e) {
      console.error('Failed to process sessions:', e);
      toast.error(`Failed to process session: ${failureText(e)}`);
    }
  };

  const latest = useRef<RowActions>(null as unknown as RowActions);
  latest.current = {
    view: (id) => navigate(`/sessions/${encodeURIComponent(id)}`),
    process: (id) => {
      const s = list.sessions.find((x) => x.sessionId === id);
      if (s) void b.processSingleSession(bulkTarget(s), false, 'full');
    },
    rate: (id, r) => void onRate(id, r),
    sync: (id) => void onSync(id),
    showError: (id, reason) => setSyncError({ sessionId: id, error: reason }),
    toggle: (id, checked) => setSelected((cur) => toggled(cur, id, checked)),
  };
  const actions = useMemo<RowActions>(
    () => ({
      view: (id) => latest.current.view(id),
      process: (id) => latest.current.process(id),
      rate: (id, r) => latest.current.rate(id, r),
      sync: (id) => latest.current.sync(id),
      showError: (id, reason) => latest.current.showError(id, reason),
      toggle: (id, checked) => latest.current.toggle(id, checked),
    }),
    [],
  );
  const renderCard = (s: LocalSession) => (
    <SessionRow
      session={s}
      isSelected={selected.has(s.sessionId)}
      isActive={isActiveFn(s.sessionId, s.sessionEndTime)}
      isProcessing={b.processingId === s.sessionId || (bulkRunning && selected.has(s.sessionId))}
      selectionMode={selectionMode}
      actions={actions}
    />
  );

  const visible = shown.length;
  const allVisible = selected.size > 0 && selected.size === visible;
  const rs = b.rescan;

  return (
    <div className="space-y-4" data-testid="sessions-page" data-filter={resetKey} data-state={list.settled ? 'ready' : 'loading'}>
      <SessionsHeader
        total={list.total}
        hidden={hidden}
        reading={list.loading}
        rescan={rs}
        onRefresh={() => {
          useLiveSessionStore.getState().clearAllActiveSessions();
          void invalidate();
        }}
        onRescan={() => void b.runRescan(false)}
        onClearRescan={() => setClearConfirm(true)}
      />

      {rs && <RescanProgress phase={rs.phase} progress={rs.progress} onCancel={b.cancelRescan} />}

      {!hidden && (
      <SessionFilterBar
        activeOnly={activeOnly}
        liveCount={live.length}
        onActiveOnly={setActiveOnly}
        dateFilter={dateFilter}
        onDateFilter={setDateFilter}
        provider={provider}
        onProvider={setProvider}
        project={project}
        projects={projects}
        onProject={(value) => {
          const next = new URLSearchParams(params);
          if (value === 'all') next.delete('project');
          else next.set('project', value);
          setParams(next);
        }}
      />
      )}

      {!hidden && list.sessions.length > 0 && (
        <SelectionBar
          selectionMode={selectionMode}
          selectedCount={selected.size}
          allVisible={allVisible}
          bulk={b.bulk}
          processAllDisabled={bulkRunning || !!rs}
          onSelectMode={() => setSelectionMode(true)}
          onProcessAll={processAll}
          onSelectAll={(all) => setSelected(all ? new Set(shown.map((s) => s.sessionId)) : new Set())}
          onProcessSelected={processSelected}
          onCancel={() => {
            if (bulkRunning) b.cancel();
            endRun();
          }}
        />
      )}

      {hidden ? null : list.loading ? (
        <div className="flex h-64 items-center justify-center">
          <span className="loading loading-spinner loading-lg" />
        </div>
      ) : list.error ? (
        <div role="alert" className="alert alert-error">
          <span>{list.error}</span>
        </div>
      ) : shown.length === 0 ? (
        <div className="flex flex-col items-center gap-2 py-16 text-base-content/70">
          <SIcon name="document" className="h-12 w-12" />
          <p className="text-lg font-semibold">{empty.title}</p>
          <p className="text-sm" data-testid="sessions-empty">
            {empty.text}
          </p>
        </div>
      ) : activeMode ? (
        <div className="space-y-3">
          {live.map((s) => (
            <ActiveSessionCard
              key={s.id}
              session={{ ...s, assessmentRating: (s.assessmentRating as RatingValue | null) ?? null }}
              live
              busy={b.processingId === s.sessionId}
              onOpen={(id) => navigate(`/sessions/${encodeURIComponent(id)}`)}
              onProcess={() => void b.processSingleSession(bulkTarget(s), false, 'full')}
              onRate={(id, r) => void onRate(id, r)}
              onQueue={(id) => void onSync(id)}
              onShowError={(id, reason) => setSyncError({ sessionId: id, error: reason })}
              ProviderIcon={ActiveProviderIcon}
              RatingControl={ActiveRating}
            />
          ))}
        </div>
      ) : (
        <>
          <VirtualRows rows={shown} render={renderCard} onNearEnd={loadMore} resetKey={resetKey} />
          {list.hasMore ? (
            <div className="flex items-center justify-center gap-2 py-4 text-sm text-base-content/70">
              <Spinner size="sm" />
              Loading more... ({visible} of {list.total})
            </div>
          ) : (
            list.total > PAGE_SIZE && <div className="py-4 text-center text-sm text-base-content/70">All {list.total} sessions loaded</div>
          )}
        </>
      )}

      <ConfirmDialog
        isOpen={confirm !== null}
        variant="info"
        title={`Process Sessions (${mode === 'core' ? 'Core Metrics' : 'Full Processing'})`}
        message={confirmMessage(confirm ?? 0, mode, b.withKey)}
        confirmText="Process"
        cancelText="Cancel"
        onCancel={() => {
          setConfirm(null);
          b.cancel();
        }}
        onConfirm={() => {
          setConfirm(null);
          void b.runBulk(selectedTargets(list.sessions, selected, mode), mode);
        }}
      />
      <ConfirmDialog
        isOpen={clearConfirm}
        variant="error"
        title="Clear and Rescan All Sessions?"
        message={
          '⚠️ This will delete ALL sessions and metrics from the local database, including AI-generated summaries and quality scores.\n\nYour ratings are kept: a rated session stays and is read again from its file.\n\nThis action cannot be undone and may require re-processing sessions with AI (which may incur costs).\n\nAfter clearing, all sessions will be rescanned from source files.'
        }
        confirmText="Clear & Rescan"
        cancelText="Cancel"
        onCancel={() => setClearConfirm(false)}
        onConfirm={() => {
          setClearConfirm(false);
          void b.runRescan(true);
        }}
      />
      {modeModal !== null && (
        <ProcessingModeModal n={modeModal} withKey={b.withKey} onChoose={(m) => void chooseMode(m)} onCancel={() => setModeModal(null)} />
      )}
      {syncError && (
        <SyncFailedDialog
          session={syncErrorSession(list.sessions, syncError.sessionId)}
          error={syncError.error}
          onClose={() => setSyncError(null)}
          onRetry={() => {
            const id = syncError.sessionId;
            setSyncError(null);
            void onSync(id);
          }}
        />
      )}
    </div>
  );
}

