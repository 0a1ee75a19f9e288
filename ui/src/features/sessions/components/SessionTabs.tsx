import type { ReactNode } from 'react';
import { formatTabSize } from '../model/format';
import type { DetailTab } from '../model/sessionDetail';
import { SIcon, type SessionIconName } from './icons';

const TABS: Record<DetailTab, { icon: SessionIconName; label: string }> = {
  transcript: { icon: 'chat', label: 'Transcript' },
  'phase-timeline': { icon: 'timeline', label: 'Timeline' },
  metrics: { icon: 'chart', label: 'Metrics' },
  context: { icon: 'document', label: 'Context' },
  changes: { icon: 'branch', label: 'Changes' },
};

function TabButton({ id, current, onClick, extra, tone, tip }: {
  id: DetailTab;
  current: DetailTab;
  onClick: (t: DetailTab) => void;
  extra?: ReactNode;
  tone?: string;
  tip?: string;
}) {
  const { icon, label } = TABS[id];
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

const countBadge = (n: number, cls: string) => n > 0 && <span className={`badge badge-xs ${cls}`}>{n}</span>;

/**
 * The detail page's tabs. The context and changes tabs carry what their
 * views would show in brief; changes also pulse while newer ones wait.
 */
export function SessionTabBar({
  tabs,
  current,
  onSelect,
  context,
  diff,
  pendingChanges,
}: {
  tabs: readonly DetailTab[];
  current: DetailTab;
  onSelect: (t: DetailTab) => void;
  context?: { fileCount: number; totalSize: number };
  diff?: { additions: number; deletions: number };
  pendingChanges: boolean;
}) {
  const waiting = pendingChanges && current !== 'changes';
  const extra = (t: DetailTab): ReactNode => {
    if (t === current) return undefined;
    if (t === 'context') return context && context.fileCount > 0 && <span className="badge badge-info badge-xs">{formatTabSize(context.totalSize)}</span>;
    if (t === 'changes')
      return (
        <>
          {diff && countBadge(diff.additions, 'badge-success')}
          {diff && countBadge(diff.deletions, 'badge-error')}
          {pendingChanges && <span className="h-2 w-2 animate-pulse rounded-full bg-primary" />}
        </>
      );
    return undefined;
  };
  return (
    <div role="tablist" className="tabs tabs-boxed flex-1">
      {tabs.map((t) =>
        t === 'changes' ? (
          <TabButton
            key={t}
            id={t}
            current={current}
            onClick={onSelect}
            tip={waiting ? 'New changes detected' : 'Changes'}
            tone={waiting ? 'text-primary animate-pulse' : ''}
            extra={extra(t)}
          />
        ) : (
          <TabButton key={t} id={t} current={current} onClick={onSelect} extra={extra(t)} />
        ),
      )}
    </div>
  );
}
