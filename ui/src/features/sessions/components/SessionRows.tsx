import { useVirtualizer } from '@tanstack/react-virtual';
import { memo, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { ProviderIcon } from '../../../components/ProviderIcon';
import { scrollParent } from '../../../lib/scrollRegion';
import type { LocalSession } from '../model/localSession';
import type { RatingValue } from '../model/phases';
import { SessionCard } from './SessionCard';

export interface RowActions {
  view: (id: string) => void;
  process: (id: string) => void;
  rate: (id: string, r: RatingValue) => void;
  sync: (id: string) => void;
  showError: (id: string, reason: string) => void;
  toggle: (id: string, checked: boolean) => void;
}

// A row draws again only when its own session or state changes.
export const SessionRow = memo(function SessionRow({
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
export function VirtualRows({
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
