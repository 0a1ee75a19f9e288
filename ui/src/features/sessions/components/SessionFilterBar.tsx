import { useId } from 'react';
import type { ProjectRecord } from '../../../lib/types';
import { PROVIDER_OPTIONS } from '../model/bulk';
import type { DateFilter } from '../model/dateFilter';
import { DateFilterSelect } from './DateFilterSelect';

const NO_LIVE = 'No live sessions';

/** Active Only, and the date, provider and project filters. */
export function SessionFilterBar({
  activeOnly,
  liveCount,
  onActiveOnly,
  dateFilter,
  onDateFilter,
  provider,
  onProvider,
  project,
  projects,
  onProject,
}: {
  activeOnly: boolean;
  liveCount: number;
  onActiveOnly: (on: boolean) => void;
  dateFilter: DateFilter;
  onDateFilter: (f: DateFilter) => void;
  provider: string;
  onProvider: (provider: string) => void;
  project: string;
  projects: ProjectRecord[];
  onProject: (project: string) => void;
}) {
  const noLive = liveCount === 0;
  const reasonId = useId();
  // The selects size to their options (a select is 20rem wide by default), so
  // the row fits one line in the narrowest window.
  return (
    <div className="flex flex-wrap items-center justify-end gap-2" data-testid="session-filters">
      {/* A disabled switch says why on hover, and to screen readers. */}
      <div className={noLive ? 'tooltip tooltip-bottom' : undefined} data-tip={noLive ? NO_LIVE : undefined}>
        <label className={`label cursor-pointer gap-2 ${noLive ? 'opacity-70' : ''}`}>
          <input
            type="checkbox"
            className="toggle toggle-success toggle-sm"
            aria-label="Active Only"
            aria-describedby={noLive ? reasonId : undefined}
            checked={activeOnly}
            disabled={noLive}
            onChange={(e) => onActiveOnly(e.target.checked)}
          />
          <span className="text-sm">Active Only</span>
        </label>
        {noLive && (
          <span id={reasonId} className="sr-only">
            {NO_LIVE}
          </span>
        )}
      </div>
      <DateFilterSelect value={dateFilter} onChange={onDateFilter} />
      <select aria-label="Provider filter" className="select select-bordered select-sm w-auto" value={provider} onChange={(e) => onProvider(e.target.value)}>
        {PROVIDER_OPTIONS.map(([v, label]) => (
          <option key={v} value={v}>
            {label}
          </option>
        ))}
      </select>
      <select aria-label="Project filter" className="select select-bordered select-sm w-auto max-w-48" value={project} onChange={(e) => onProject(e.target.value)}>
        <option value="all">All Projects</option>
        {projects.map((p) => (
          <option key={p.id} value={p.id}>
            {p.name}
          </option>
        ))}
      </select>
    </div>
  );
}
