import type { QueryClient } from '@tanstack/react-query';
import { openingFilters } from '../model/sessionList';
import { prefetchSessionPages } from './localSessions';

/**
 * Reads the list's first page under the stored filters, so a window opening
 * on the list shows rows with its first frame. Its own small module: the read
 * starts while the page's code is still being fetched.
 */
export function prefetch(client: QueryClient, search: string): Promise<void> {
  return prefetchSessionPages(client, openingFilters(search));
}
