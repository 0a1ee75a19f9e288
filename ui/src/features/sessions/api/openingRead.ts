import type { QueryClient } from '@tanstack/react-query';
import { sessionsHiddenBecause, startStoreNoticeRead, useStoreNoticeState } from '../../../lib/storeNotice';
import { openingFilters } from '../model/sessionList';
import { prefetchSessionPages, sessionPagesQuery } from './localSessions';

/**
 * Reads the list's first page under the stored filters, so a window opening
 * on the list shows rows with its first frame. Its own small module: the read
 * starts while the page's code is still being fetched. It goes beside the
 * ask for the store's notice, not after it (the list's rows waited a round
 * trip for it on every load); when the notice says the store cannot be read,
 * what it read is dropped: the list shows the notice's line instead.
 */
export async function prefetch(client: QueryClient, search: string): Promise<void> {
  const filters = openingFilters(search);
  const read = prefetchSessionPages(client, filters);
  await startStoreNoticeRead();
  if (sessionsHiddenBecause(useStoreNoticeState.getState().notice)) {
    client.removeQueries({ queryKey: sessionPagesQuery(filters).queryKey, exact: true });
    return;
  }
  return read;
}
