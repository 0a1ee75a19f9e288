import type { ProjectRecord } from '../../../lib/types';
import { PROVIDER_OPTIONS } from '../model/bulk';
import type { DateFilter } from '../model/dateFilter';
import { DateFilterSelect } from './DateFilterSelect';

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
  return (
    <div className="flex flex-wrap items-center justify-end gap-2">
      <label className={`label cursor-pointer gap-2 ${liveCount === 0 ? 'opacity-70' : ''}`}>
        <input
          type="checkbox"
          className="toggle toggle-success toggle-sm"
          aria-label="Active Only"
          checked={activeOnly}
          disabled={liveCount === 0}
          onChange={(e) => onActiveOnly(e.target.checked)}
        />
        <span className="text-sm">Active Only</span>
      </label>
      <DateFilterSelect value={dateFilter} onChange={onDateFilter} />
      <select aria-label="Provider filter" className="select select-bordered select-sm" value={provider} onChange={(e) => onProvider(e.target.value)}>
        {PROVIDER_OPTIONS.map(([v, label]) => (
          <option key={v} value={v}>
            {label}
          </option>
        ))}
      </select>
      <select aria-label="Project filter" className="select select-bordered select-sm" value={project} onChange={(e) => onProject(e.target.value)}>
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
