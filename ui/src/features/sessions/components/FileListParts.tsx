// The pieces the changes and context tabs share: both list files as cards
// that open one by one or all at once.
import { useState, type ReactNode } from 'react';
import { SIcon } from './icons';

/** Which cards are open, by key. */
export function useExpandedSet() {
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  return {
    expanded,
    toggle: (key: string) =>
      setExpanded((cur) => {
        const next = new Set(cur);
        if (next.has(key)) next.delete(key);
        else next.add(key);
        return next;
      }),
    expandAll: (keys: readonly string[]) => setExpanded(new Set(keys)),
    collapseAll: () => setExpanded(new Set()),
  };
}

export function EmptyTab({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="flex flex-col items-center gap-2 py-16 text-base-content/70">
      <SIcon name="document" className="h-12 w-12" />
      <p className="text-lg font-semibold">{title}</p>
      <p className="text-sm">{children}</p>
    </div>
  );
}

export function InfoNotice({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div role="alert" className="alert alert-info">
      <SIcon name="info" />
      <div>
        <div className="font-semibold">{title}</div>
        <div className="text-sm">{children}</div>
      </div>
    </div>
  );
}

/** The bar above the cards: the count of files and the tab's badges; its buttons around open/close all. */
export function FileListBar({
  count,
  noun,
  onExpandAll,
  onCollapseAll,
  badges,
  actions,
  trailing,
}: {
  count: number;
  noun: string;
  onExpandAll: () => void;
  onCollapseAll: () => void;
  badges?: ReactNode;
  actions?: ReactNode;
  trailing?: ReactNode;
}) {
  return (
    <div className="card flex-row flex-wrap items-center gap-2 border border-base-300 bg-base-100 p-3">
      <span className="badge">
        {count} {count === 1 ? 'file' : 'files'} {noun}
      </span>
      {badges}
      <div className="flex-1" />
      {actions}
      <button type="button" className="btn btn-sm" onClick={onExpandAll}>
        Expand All
      </button>
      <button type="button" className="btn btn-sm" onClick={onCollapseAll}>
        Collapse All
      </button>
      {trailing}
    </div>
  );
}

/** A file card's header line: open or closed, its path, then what the tab tells of the file. */
export function FileCardHeader({ path, expanded, onToggle, children }: { path: string; expanded: boolean; onToggle: () => void; children: ReactNode }) {
  return (
    <button type="button" className="flex items-center gap-2 px-3 py-2 text-left" onClick={onToggle}>
      <SIcon name={expanded ? 'chevronDown' : 'chevronRight'} />
      <span className="flex-1 truncate font-mono font-bold">{path}</span>
      {children}
    </button>
  );
}
