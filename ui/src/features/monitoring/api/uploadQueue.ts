import { queryOptions, useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { invokeCommand } from '../../../lib/commands';

export const UPLOAD_QUEUE_KEY = ['upload-queue'] as const;

export const loadUploadQueueItems = () => invokeCommand('get_upload_queue_items');
export const loadUploadQueueStatus = () => invokeCommand('get_upload_queue_status');

// Both poll every 3 s while the page is shown.
export const uploadQueueItemsQuery = () =>
  queryOptions({ queryKey: [...UPLOAD_QUEUE_KEY, 'items'], queryFn: loadUploadQueueItems, refetchInterval: 3000 });
export const uploadQueueStatusQuery = () =>
  queryOptions({ queryKey: [...UPLOAD_QUEUE_KEY, 'status'], queryFn: loadUploadQueueStatus, refetchInterval: 3000 });

export const useUploadQueueItems = () => useQuery(uploadQueueItemsQuery());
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
      // Removing or clearing deletes session rows.
      void client.invalidateQueries({ queryKey: ['local-sessions'] });
    },
  });
}

export const useRetrySingleUpload = () => useQueueAction(retrySingleUpload);
export const useRemoveQueueItem = () => useQueueAction(removeQueueItem);
export const useRetryFailedUploads = () => useQueueAction<void>(() => retryFailedUploads());
export const useClearFailedUploads = () => useQueueAction<void>(() => clearFailedUploads());
