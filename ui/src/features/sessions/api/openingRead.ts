import type { QueryClient } from '@tanstack/react-query';
import { sessionsHiddenBecause, startStoreNoticeRead, useStoreNoticeState } from '../../../lib/storeNotice';
import { openingFilters } from '../model/sessionList';
import { prefetchSessionPages } from './localSessions';

/**
 * Reads the list's first page under the stored filters, so a window opening
 * on the list shows rows with its first frame. Its own small module: the read
 * starts while the page's code is still being fetched. Not while the store's
 * notice says it cannot be read: the list shows the notice's line instead.
 */
export async function prefetch(client: QueryClient, search: string): Promise<void> {
  await startStoreNoticeRead();
  if (sessionsHiddenBecause(useStoreNoticeState.getState().notice)) return;
  return prefetchSessionPages(client, openingFilters(search));
}
