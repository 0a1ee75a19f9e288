import { readLocal } from '../../../lib/localStore';
import { takeForMode, type BulkTarget, type ProcessingMode } from './bulk';
import { parseStoredDateFilter, type DateFilter } from './dateFilter';
import type { LocalSession } from './localSession';

/** The list's filters as chosen on screen, "all" meaning no condition. */
export interface ListFilters {
  provider?: string;
  projectId?: string;
  dateFilter: DateFilter;
}

export const storedProvider = (): string => readLocal('sessions.providerFilter') || 'all';
export const storedDateFilter = (): DateFilter => parseStoredDateFilter(readLocal('sessions.dateFilter'));
export const storedActiveOnly = (): boolean => readLocal('sessions.activeFilter') === 'true';

export const listFilters = (provider: string, project: string, dateFilter: DateFilter): ListFilters => ({
  provider: provider === 'all' ? undefined : provider,
  projectId: project === 'all' ? undefined : project,
  dateFilter,
});

/** The filters the window opens the list with: the stored ones and the address's project. */
export const openingFilters = (search: string): ListFilters =>
  listFilters(storedProvider(), new URLSearchParams(search).get('project') || 'all', storedDateFilter());

/** As much of a session as a processing run needs. */
export const bulkTarget = (s: LocalSession): BulkTarget => ({
  sessionId: s.sessionId,
  provider: s.provider,
  filePath: s.filePath,
  processingStatus: s.processingStatus,
});

/** The selected sessions a run under `mode` takes, in list order. */
export const selectedTargets = (sessions: readonly LocalSession[], selected: ReadonlySet<string>, mode: ProcessingMode): BulkTarget[] =>
  takeForMode(sessions.filter((s) => selected.has(s.sessionId)).map(bulkTarget), mode);

/** A selection with one session added or taken out. */
export function toggled(selected: ReadonlySet<string>, id: string, checked: boolean): Set<string> {
  const next = new Set(selected);
  if (checked) next.add(id);
  else next.delete(id);
  return next;
}

/** The rows on screen: with Active Only on and any live session, the live ones only. */
export function shownRows(sessions: LocalSession[], isLive: (s: LocalSession) => boolean, activeOnly: boolean) {
  const live = sessions.filter(isLive);
  const activeMode = activeOnly && live.length > 0;
  return { live, activeMode, shown: activeMode ? live : sessions };
}
