#pragma once
// A provider's past sessions brought in: the scan finds them on disk and
// records them in the database, the sync queues the last scan's sessions
// for upload. Progress is kept per provider in memory (never on disk: every
// provider starts from the default record).

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "error.hpp"
#include "providers/session_scanner.hpp"

namespace korvel::database {
class Store;
}
namespace korvel::upload_queue {
class UploadQueue;
}

namespace korvel::providers::history_import {

using session_scanner::SessionInfo;

struct SessionSyncProgress {
    bool is_scanning = false;
    bool is_syncing = false;
    std::uint64_t total_sessions = 0;
    std::uint64_t synced_sessions = 0;
    std::string current_provider;
    std::string current_project;
    std::vector<SessionInfo> sessions_found;
    std::vector<std::string> errors;
    bool is_complete = false;
    std::optional<std::uint64_t> initial_queue_size;
    bool is_uploading = false;
};

using ProgressStep = std::function<void(SessionSyncProgress&)>;

// One record per provider id, any id text allowed.
class SyncProgressStore {
public:
    // A copy of the provider's record, or the default one; nothing is inserted.
    Result<SessionSyncProgress> get(const std::string& provider_id) const;
    // Applies `step` to the provider's record, inserting the default one
    // first. A step that throws leaves the store unusable from then on.
    Status update(const std::string& provider_id, const ProgressStep& step);
    // Removes the provider's record (absent is fine).
    Status remove(const std::string& provider_id);

private:
    mutable std::mutex mu_;
    std::map<std::string, SessionSyncProgress> records_;
    mutable bool unusable_ = false;  // an operation failed half-way under the lock
};

// Every past session of one provider, by its id and base path as configured
// ("~" allowed). A base path that does not exist gives an empty list,
// whatever the provider id. The records carry the facts for recording of the
// files not in `recorded` as they are. Once `stop` is requested the scan
// fails (lines::kStoppedText) within a read of a megabyte or so. A file
// that kept the stamp of its row in `scanned` is not opened: its record is
// the one the row gives, the one the scan gave when it read it.
Result<std::vector<SessionInfo>> scan_all_sessions(const std::string& provider, const std::string& base_path,
                                                   const db_helpers::RecordedFiles* recorded = nullptr,
                                                   std::stop_token stop = {},
                                                   const db_helpers::ScannedFiles* scanned = nullptr);

// Scans the provider's configured home, keeps the sessions its project
// selection lets through, records them in `store` and as the provider's
// sessions found; gives those sessions. With the store closed, or when not
// one session could be written, it fails and says nothing was imported and
// why. A requested `stop` (the program
// closing) ends the scan within a read and fails it: of a scan cut short
// nothing is recorded but whole sessions, and no session is given as found.
Result<std::vector<SessionInfo>> scan(const std::string& provider_id, database::Store& store,
                                      SyncProgressStore& progress, std::stop_token stop = {});

// Why a scan records nothing while the store is closed: "Nothing was
// imported: ..." with the reason.
std::string nothing_imported_text(const database::Store& store);

// Queues the sessions of the provider's last scan for upload; the record
// then follows the upload through the queue's counts.
Status sync(const std::string& provider_id, upload_queue::UploadQueue& queue, SyncProgressStore& progress);

}  // namespace korvel::providers::history_import
