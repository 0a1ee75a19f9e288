import { queryOptions, useQuery } from '@tanstack/react-query';
import { loadAllProjects } from '../../../lib/allProjects';
import type { ProjectRecord } from '../../../lib/types';

// The project filter's choices, read afresh each time the list is shown.
export async function loadProjectChoices(): Promise<ProjectRecord[]> {
  try {
    const projects = await loadAllProjects();
    return Array.isArray(projects) ? projects : [];
  } catch (e) {
    console.error('Failed to fetch projects:', e);
    throw e;
  }
}

export const projectChoicesQuery = () =>
  queryOptions({ queryKey: ['sessions', 'project-choices'] as const, queryFn: loadProjectChoices, staleTime: 0, retry: false });

export function useProjectChoices(enabled = true): ProjectRecord[] {
  return useQuery({ ...projectChoicesQuery(), enabled }).data ?? [];
}
