#pragma once
// The history scan commands and the per-provider progress record they keep
// in memory (never on disk: every provider starts from the default record).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "providers/session_scanner.hpp"

namespace korvel::commands {

struct SessionSyncProgress {
    bool is_scanning = false;
    bool is_syncing = false;
    std::uint64_t total_sessions = 0;
    std::uint64_t synced_sessions = 0;
    std::string current_provider;
    std::string current_project;
    std::vector<providers::session_scanner::SessionInfo> sessions_found;
    std::vector<std::string> errors;
    bool is_complete = false;
    std::optional<std::uint64_t> initial_queue_size;
    bool is_uploading = false;
};
ojson to_json(const SessionSyncProgress& p);

using ProgressStep = std::function<void(SessionSyncProgress&)>;

// A copy of the provider's record, or the default one; nothing is inserted.
Result<SessionSyncProgress> get_sync_progress_for_provider(const std::string& provider_id);
// Applies `step` to the provider's record, inserting the default one first.
// A step that throws leaves the store unusable for the rest of the process.
Status update_sync_progress_for_provider(const std::string& provider_id, const ProgressStep& step);
// Removes the provider's record (absent is fine).
Status remove_sync_progress_for_provider(const std::string& provider_id);

Result<ojson> scan_historical_sessions(const Args&, CommandContext&);
Result<ojson> sync_historical_sessions(const Args&, CommandContext&);
Result<ojson> get_session_sync_progress(const Args&, CommandContext&);
Result<ojson> reset_session_sync_progress(const Args&, CommandContext&);

}  // namespace korvel::commands
