import { useCallback, useEffect, useState } from 'react';
import { invokeCommand } from './commands';
import { errorText } from './errors';
import type { ProjectRecord } from './types';

export const loadAllProjects = () => invokeCommand('get_all_projects');

// Not cached: read when the screen appears, on each refresh, and when
// `enabled` turns on (false while the store's notice says it cannot be read).
export function useAllProjects(enabled = true) {
  const [state, setState] = useState<{ projects: ProjectRecord[]; loading: boolean; error: string | null }>({
    projects: [],
    loading: true,
    error: null,
  });
  // `quiet`: read again behind what is shown (a change the native side reported), no spinner.
  const refresh = useCallback(async (quiet = false) => {
    // Unchanged while the first read is pending, so a view does not draw again for nothing.
    if (!quiet) setState((s) => (s.loading && s.error === null ? s : { ...s, loading: true, error: null }));
    try {
      const projects = await loadAllProjects();
      setState({ projects: Array.isArray(projects) ? projects : [], loading: false, error: null });
    } catch (e) {
      console.error('Failed to fetch projects:', e);
      setState((s) => ({ ...s, loading: false, error: errorText(e) }));
    }
  }, []);
  useEffect(() => {
    if (enabled) void refresh();
  }, [refresh, enabled]);
  return { ...state, refresh };
}
