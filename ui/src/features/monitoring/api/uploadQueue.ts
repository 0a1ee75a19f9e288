import { infiniteQueryOptions, queryOptions, useInfiniteQuery, useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { invokeCommand } from '../../../lib/commands';
import { FIRST_QUEUE_PAGE, mergeQueuePages, nextQueuePage, type QueuePageStart } from '../model/uploadItem';

export const UPLOAD_QUEUE_KEY = ['upload-queue'] as const;

/** A bounded page of each list from where the rows loaded so far end. */
export const loadUploadQueueItems = (from: QueuePageStart = FIRST_QUEUE_PAGE) => invokeCommand('get_upload_queue_items', from);
export const loadUploadQueueStatus = () => invokeCommand('get_upload_queue_status');

// Both poll every 3 s while the page is shown; the items refresh every page
// "Show more" loaded.
export const uploadQueueItemsQuery = () =>
  infiniteQueryOptions({
    queryKey: [...UPLOAD_QUEUE_KEY, 'items'],
    queryFn: ({ pageParam }) => loadUploadQueueItems(pageParam),
    initialPageParam: FIRST_QUEUE_PAGE,
    getNextPageParam: (_last, pages) => nextQueuePage(pages),
    select: (data) => mergeQueuePages(data.pages),
    refetchInterval: 3000,
  });
export const uploadQueueStatusQuery = () =>
  queryOptions({ queryKey: [...UPLOAD_QUEUE_KEY, 'status'], queryFn: loadUploadQueueStatus, refetchInterval: 3000 });

export const useUploadQueueItems = () => useInfiniteQuery(uploadQueueItemsQuery());
export const useUploadQueueStatus = () => useQuery(uploadQueueStatusQuery());

export const retrySingleUpload = (itemId: string) => invokeCommand('retry_single_upload', { itemId });
export const removeQueueItem = (itemId: string) => invokeCommand('remove_queue_item', { itemId });
export const retryFailedUploads = () => invokeCommand('retry_failed_uploads');
export const clearFailedUploads = () => invokeCommand('clear_failed_uploads');

function useQueueAction<A>(fn: (a: A) => Promise<null>) {
  const client = useQueryClient();
  return useMutation({
    mutationFn: fn,
    onSuccess: () => {
      void client.invalidateQueries({ queryKey: UPLOAD_QUEUE_KEY });
      // Removing or clearing changes session rows (they leave the queue).
      void client.invalidateQueries({ queryKey: ['local-sessions'] });
    },
  });
}

export const useRetrySingleUpload = () => useQueueAction(retrySingleUpload);
export const useRemoveQueueItem = () => useQueueAction(removeQueueItem);
export const useRetryFailedUploads = () => useQueueAction<void>(() => retryFailedUploads());
export const useClearFailedUploads = () => useQueueAction<void>(() => clearFailedUploads());
