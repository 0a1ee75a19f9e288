#pragma once
// What the interface sees and changes of the upload state. These work on
// the database, the record of what is synced, unsynced and failed; the
// in-memory list only holds what the processor took on.

#include <cstddef>
#include <string>

#include "error.hpp"
#include "database/queries.hpp"
#include "session_info.hpp"
#include "upload_queue/queue.hpp"

namespace korvel::upload_queue {

UploadItem item_from_unsynced(const database::UnsyncedSession& row, TimePoint now);
UploadItem item_from_failed(const database::FailedSession& row, TimePoint now);

namespace queue_manager {

// The counts from the store's upload counts and the in-flight counter: no
// list is read. A count whose read fails is 0.
UploadStatus get_status(const UploadQueue& queue);
// What the queue page gets at most of each list in one answer.
inline constexpr std::size_t kItemsPageLimit = 200;
// Where each list's page starts: the page asks for the rest page by page.
struct PageStart {
    std::size_t pending = 0, failed = 0;
};
// `limit` pending and failed items from `from` with both totals; fresh
// items every call (queued_at is now); a failed read is an error.
Result<QueueItems> get_all_items(const UploadQueue& queue, std::size_t limit = kItemsPageLimit, PageStart from = {});
// Deletes the session's row and its metrics rows.
Status remove_item(const UploadQueue& queue, const std::string& item_id);
Status retry_item(const UploadQueue& queue, const std::string& item_id);
// Deletes every failed session with its metrics rows.
Status clear_failed(UploadQueue& queue);
Status retry_failed(const UploadQueue& queue);

// Queues a session found by the history scan when its text looks like a
// transcript, it lies under a data root, and its content was not uploaded
// before. Skips are successes; errors are validation and read failures.
Status add_historical_session(UploadQueue& queue, const SessionInfo& session);

}  // namespace queue_manager
}  // namespace korvel::upload_queue
