import type { QueryClient } from '@tanstack/react-query';
import { useVirtualizer } from '@tanstack/react-virtual';
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useNavigate, useSearchParams } from 'react-router-dom';
import { ConfirmDialog } from '../../../components/ConfirmDialog';
import { useEventInvalidation } from '../../../lib/nativeEvents';
import { useLiveSessionStore, useSessionActivityTracking } from '../../../stores/liveSessionStore';
import { useToast } from '../../../stores/toastStore';
import { useAllProjects } from '../../../lib/allProjects';
import { ProviderIcon } from '../../../components/ProviderIcon';
import { useAuth } from '../../settings';
import { ActiveSessionCard, failureText, scrollParent } from '../../transcripts';
import { loadBulkTargets, PAGE_SIZE, sessionPagesQuery, useInvalidateLocalSessions, useSessionPages } from '../api/localSessions';
import { queueSessionUpload, useRateSession } from '../api/sessionActions';
import { confirmMessage, PROVIDER_OPTIONS, takeForMode, type BulkTarget, type ProcessingMode } from '../model/bulk';
import { parseStoredDateFilter, type DateFilter } from '../model/dateFilter';
import type { LocalSession } from '../model/localSession';
import type { RatingValue } from '../model/phases';
import { DateFilterSelect } from './DateFilterSelect';
import { SIcon } from './icons';
import { RatingControl } from './RatingControl';
import { SessionCard } from './SessionCard';
import { useBulkProcessing as useBulkProcessingFor } from './useBulkProcessing';
import { readLocal, writeLocal } from '../../../lib/localStore';
import type { RatingControlProps as ActiveRatingProps } from '../../transcripts';

const ActiveProviderIcon = ({ provider, className }: { provider: string; className?: string }) => (
  <ProviderIcon providerId={provider} className={className} />
);
const ActiveRating = ({ value, onChange, disabled, size, compact }: ActiveRatingProps) => (
  <RatingControl rating={value} onRate={onChange} disabled={disabled} size={size} compact={compact} />
);

const storedProvider = () => readLocal('sessions.providerFilter') || 'all';
const storedDateFilter = () => parseStoredDateFilter(readLocal('sessions.dateFilter'));
const listFilters = (provider: string, project: string, dateFilter: DateFilter) => ({
  provider: provider === 'all' ? undefined : provider,
  projectId: project === 'all' ? undefined : project,
  dateFilter,
});

/** Reads the list's first page under the stored filters, so a window opening here shows rows with its first frame. */
export function prefetch(client: QueryClient, search: string): void {
  const project = new URLSearchParams(search).get('project') || 'all';
  void client.prefetchInfiniteQuery(sessionPagesQuery(listFilters(storedProvider(), project, storedDateFilter())));
}

const target = (s: LocalSession): BulkTarget => ({
  sessionId: s.sessionId,
  provider: s.provider,
  filePath: s.filePath,
  processingStatus: s.processingStatus,
});

function ProcessingModeModal({ n, onChoose, onCancel }: { n: number; onChoose: (m: ProcessingMode) => void; onCancel: () => void }) {
  const choice = (mode: ProcessingMode, heading: string, text: string, points: string[]) => (
    <button type="button" className="card border border-base-300 p-4 text-left hover:border-primary" onClick={() => onChoose(mode)}>
      <h4 className="font-bold">{heading}</h4>
      <p className="my-2 text-sm opacity-80">{text}</p>
      <ul className="space-y-1 text-sm">
        {points.map((p) => (
          <li key={p} className={p.startsWith('⚠') ? 'text-warning' : 'text-success'}>
            {p}
          </li>
        ))}
      </ul>
    </button>
  );
  return (
    <div className="modal modal-open" role="dialog" aria-modal="true">
      <div className="modal-box max-w-2xl">
        <h3 className="text-lg font-bold">Choose Processing Mode</h3>
        <p className="py-3">
          You are about to process {n} session{n === 1 ? '' : 's'}. Choose how you want to process them:
        </p>
        <div className="grid gap-3 md:grid-cols-2">
          {choice('core', 'Core Metrics Only', 'Quickly calculate performance, usage, quality, and engagement metrics for all sessions.', [
            '✓ Fast processing (no delays)',
            '✓ No AI API costs',
            '✓ Re-processes ALL sessions',
            '✓ Updates metrics immediately',
          ])}
          {choice('full', 'Full Processing (Core + AI)', 'Calculate core metrics plus AI-generated summaries, quality assessments, and phase analysis.', [
            '✓ Complete session analysis',
            '✓ AI summaries and insights',
            '✓ Only processes unfinished sessions',
            '⚠ Slower (2s delay between requests)',
            '⚠ Uses AI API credits',
          ])}
        </div>
        <div className="modal-action">
          <button type="button" className="btn btn-sm" onClick={onCancel}>
            Cancel
          </button>
        </div>
      </div>
    </div>
  );
}

function SyncFailedDialog({ sessionId, error, onRetry, onClose }: { sessionId: string; error: string; onRetry: () => void; onClose: () => void }) {
  return (
    <div className="modal modal-open" role="dialog" aria-modal="true">
      <div className="modal-box">
        <h3 className="text-lg font-bold">Sync Failed</h3>
        <p className="py-2 text-sm">
          Session ID: <span className="font-mono">{sessionId}</span>
        </p>
        <pre className="whitespace-pre-wrap break-words rounded bg-base-200 p-3 font-mono text-xs">{error}</pre>
        <div className="modal-action">
          <button type="button" className="btn btn-primary btn-sm" onClick={onRetry}>
            Retry Upload
          </button>
          <button type="button" className="btn btn-sm" onClick={onClose}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}

interface RowActions {
  view: (id: string) => void;
  process: (id: string) => void;
  rate: (id: string, r: RatingValue) => void;
  sync: (id: string) => void;
  showError: (id: string, reason: string) => void;
  toggle: (id: string, checked: boolean) => void;
}

// A row draws again only when its own session or state changes.
const SessionRow = memo(function SessionRow({
  session,
  isSelected,
  isActive,
  isProcessing,
  selectionMode,
  actions,
}: {
  session: LocalSession;
  isSelected: boolean;
  isActive: boolean;
  isProcessing: boolean;
  selectionMode: boolean;
  actions: RowActions;
}) {
  return (
    <SessionCard
      session={session}
      isSelected={isSelected}
      isActive={isActive}
      isProcessing={isProcessing}
      ProviderIcon={ProviderIcon}
      onSelect={selectionMode ? (checked) => actions.toggle(session.sessionId, checked) : undefined}
      onViewSession={actions.view}
      onProcessSession={selectionMode ? undefined : actions.process}
      onRateSession={actions.rate}
      onSyncSession={actions.sync}
      onShowSyncError={actions.showError}
    />
  );
});

// Only the rows on screen are in the page; the next page is read as the end comes near.
function VirtualRows({
  rows,
  render,
  onNearEnd,
  resetKey,
}: {
  rows: LocalSession[];
  render: (s: LocalSession) => React.ReactNode;
  onNearEnd: () => void;
  resetKey: string;
}) {
  const listRef = useRef<HTMLDivElement>(null);
  const [scroller, setScroller] = useState<HTMLElement | null>(null);
  const [margin, setMargin] = useState(0);
  useLayoutEffect(() => {
    const s = scrollParent(listRef.current);
    setScroller(s);
    if (s && listRef.current) setMargin(listRef.current.getBoundingClientRect().top - s.getBoundingClientRect().top + s.scrollTop);
  }, []);
  useEffect(() => {
    if (scroller) scroller.scrollTop = 0;
  }, [resetKey, scroller]);
  const v = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller,
    estimateSize: () => 70,
    overscan: 3,
    gap: 8,
    scrollMargin: margin,
    getItemKey: (i) => rows[i]?.id ?? i,
    initialRect: { width: 1024, height: 768 },
  });
  const items = v.getVirtualItems();
  const last = items.length ? items[items.length - 1].index : -1;
  useEffect(() => {
    if (last >= rows.length - 10) onNearEnd();
  }, [last, rows.length, onNearEnd]);
  return (
    <div ref={listRef} style={{ height: v.getTotalSize(), position: 'relative' }} data-testid="session-list">
      {items.map((row) => (
        <div
          key={row.key}
          data-index={row.index}
          ref={v.measureElement}
          style={{ position: 'absolute', top: 0, left: 0, width: '100%', transform: `translateY(${row.start - margin}px)` }}
        >
          {render(rows[row.index])}
        </div>
      ))}
    </div>
  );
}

export function SessionsPage() {
  const navigate = useNavigate();
  const toast = useToast();
  const [params, setParams] = useSearchParams();
  const { user } = useAuth();
  const invalidate = useInvalidateLocalSessions();
  useSessionActivityTracking();
  useEventInvalidation('session-updated');
  useEventInvalidation('session-synced');
  useEventInvalidation('session-sync-failed');

  const [provider, setProvider] = useState(storedProvider);
  const [dateFilter, setDateFilter] = useState<DateFilter>(storedDateFilter);
  const [activeOnly, setActiveOnly] = useState(() => readLocal('sessions.activeFilter') === 'true');
  const project = params.get('project') || 'all';
  useEffect(() => writeLocal('sessions.providerFilter', provider), [provider]);
  useEffect(() => writeLocal('sessions.dateFilter', JSON.stringify(dateFilter)), [dateFilter]);
  useEffect(() => writeLocal('sessions.activeFilter', activeOnly ? 'true' : 'false'), [activeOnly]);

  const filters = useMemo(() => listFilters(provider, project, dateFilter), [provider, project, dateFilter]);
  const list = useSessionPages(filters);
  const projects = useAllProjects();

  const isActiveFn = useLiveSessionStore((s) => s.isSessionActive);
  useLiveSessionStore((s) => s.activeSessions);
  const live = list.sessions.filter((s) => isActiveFn(s.sessionId, s.sessionEndTime));
  const activeMode = activeOnly && live.length > 0;
  const shown = activeMode ? live : list.sessions;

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
    const taken = takeForMode(list.sessions.filter((s) => selected.has(s.sessionId)).map(target), mode);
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
      const taken = takeForMode(await loadBulkTargets(filters), m);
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
      if (s) void b.processSingleSession(target(s), false, 'full');
    },
    rate: (id, r) => void onRate(id, r),
    sync: (id) => void onSync(id),
    showError: (id, reason) => setSyncError({ sessionId: id, error: reason }),
    toggle: (id, checked) =>
      setSelected((cur) => {
        const next = new Set(cur);
        if (checked) next.add(id);
        else next.delete(id);
        return next;
      }),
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
      <div className="flex flex-wrap items-start justify-between gap-3">
        <div>
          <h1 className="text-3xl font-bold">Sessions</h1>
          <p className="text-base-content/70" data-testid="session-count">
            {list.total} {list.total === 1 ? 'session' : 'sessions'} found
          </p>
        </div>
        <div className="flex flex-wrap items-center gap-2">
          <button
            type="button"
            className="btn btn-sm"
            onClick={() => {
              useLiveSessionStore.getState().clearAllActiveSessions();
              void invalidate();
            }}
          >
            <SIcon name="refresh" /> Refresh
          </button>
          <button type="button" className="btn btn-sm" disabled={!!rs} onClick={() => void b.runRescan(false)}>
            {rs && !rs.clear ? (
              <>
                <span className="loading loading-spinner loading-xs" /> Rescanning...
              </>
            ) : (
              'Rescan'
            )}
          </button>
          <button type="button" className="btn btn-error btn-outline btn-sm" disabled={!!rs} onClick={() => setClearConfirm(true)}>
            {rs && rs.clear ? (
              <>
                <span className="loading loading-spinner loading-xs" /> Clearing...
              </>
            ) : (
              'Clear & Rescan'
            )}
          </button>
        </div>
      </div>

      {rs && (
        <div role="status" className="alert" data-testid="rescan-progress">
          <span className="loading loading-spinner loading-sm" />
          <span className="flex-1">
            {rs.phase === 'scan'
              ? `Scanning providers (${rs.progress.current}/${rs.progress.total})`
              : `Calculating core metrics (${rs.progress.current}/${rs.progress.total})`}
          </span>
          <progress className="progress progress-primary w-40" value={rs.progress.current} max={Math.max(1, rs.progress.total)} />
          <button type="button" className="btn btn-ghost btn-xs" onClick={b.cancelRescan}>
            Cancel
          </button>
        </div>
      )}

      <div className="flex flex-wrap items-center justify-end gap-2">
        <label className={`label cursor-pointer gap-2 ${live.length === 0 ? 'opacity-70' : ''}`}>
          <input
            type="checkbox"
            className="toggle toggle-success toggle-sm"
            aria-label="Active Only"
            checked={activeOnly}
            disabled={live.length === 0}
            onChange={(e) => setActiveOnly(e.target.checked)}
          />
          <span className="text-sm">Active Only</span>
        </label>
        <DateFilterSelect value={dateFilter} onChange={setDateFilter} />
        <select aria-label="Provider filter" className="select select-bordered select-sm" value={provider} onChange={(e) => setProvider(e.target.value)}>
          {PROVIDER_OPTIONS.map(([v, label]) => (
            <option key={v} value={v}>
              {label}
            </option>
          ))}
        </select>
        <select
          aria-label="Project filter"
          className="select select-bordered select-sm"
          value={project}
          onChange={(e) => {
            const next = new URLSearchParams(params);
            if (e.target.value === 'all') next.delete('project');
            else next.set('project', e.target.value);
            setParams(next);
          }}
        >
          <option value="all">All Projects</option>
          {projects.projects.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name}
            </option>
          ))}
        </select>
      </div>

      {list.sessions.length > 0 && (
        <div className="flex flex-wrap items-center gap-2 rounded-box bg-base-100 px-3 py-2" data-testid="selection-bar">
          {!selectionMode ? (
            <>
              <button type="button" className="btn btn-sm" onClick={() => setSelectionMode(true)}>
                Select
              </button>
              <button type="button" className="btn btn-primary btn-sm" disabled={bulkRunning || !!rs} onClick={processAll}>
                Process All
              </button>
            </>
          ) : (
            <>
              <label className="label cursor-pointer gap-2">
                <input
                  type="checkbox"
                  className="checkbox checkbox-sm"
                  checked={allVisible}
                  onChange={(e) => setSelected(e.target.checked ? new Set(shown.map((s) => s.sessionId)) : new Set())}
                />
                <span className="text-sm">{selected.size > 0 ? `${selected.size} selected` : 'Select All Visible'}</span>
              </label>
              <div className="flex-1" />
              {b.bulk && (
                <progress className="progress progress-primary w-40" value={b.bulk.current} max={Math.max(1, b.bulk.total)} data-testid="bulk-progress" />
              )}
              <button type="button" className="btn btn-primary btn-sm" disabled={selected.size === 0 || bulkRunning} onClick={processSelected}>
                {b.bulk ? (
                  <>
                    <span className="loading loading-spinner loading-xs" /> Processing ({b.bulk.current}/{b.bulk.total})
                  </>
                ) : (
                  `Process Selected (${selected.size})`
                )}
              </button>
              <button
                type="button"
                className="btn btn-ghost btn-sm"
                onClick={() => {
                  if (bulkRunning) b.cancel();
                  endRun();
                }}
              >
                Cancel
              </button>
            </>
          )}
        </div>
      )}

      {list.loading ? (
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
          <p className="text-lg font-semibold">No sessions found</p>
          <p className="text-sm">Sessions will appear here as they're detected by the file watchers</p>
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
              onProcess={() => void b.processSingleSession(target(s), false, 'full')}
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
              <span className="loading loading-spinner loading-sm" />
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
          const taken = takeForMode(list.sessions.filter((s) => selected.has(s.sessionId)).map(target), mode);
          void b.runBulk(taken, mode);
        }}
      />
      <ConfirmDialog
        isOpen={clearConfirm}
        variant="error"
        title="Clear and Rescan All Sessions?"
        message={
          '⚠️ This will delete ALL sessions and metrics from the local database, including AI-generated summaries and quality assessments.\n\nThis action cannot be undone and may require re-processing sessions with AI (which may incur costs).\n\nAfter clearing, all sessions will be rescanned from source files.'
        }
        confirmText="Clear & Rescan"
        cancelText="Cancel"
        onCancel={() => setClearConfirm(false)}
        onConfirm={() => {
          setClearConfirm(false);
          void b.runRescan(true);
        }}
      />
      {modeModal !== null && <ProcessingModeModal n={modeModal} onChoose={(m) => void chooseMode(m)} onCancel={() => setModeModal(null)} />}
      {syncError && (
        <SyncFailedDialog
          sessionId={syncError.sessionId}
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

