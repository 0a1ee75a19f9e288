#pragma once
// The session commands' own store work: where a session's file is, and
// clearing every session.

#include <cstdint>
#include <optional>
#include <string>

#include "database/store.hpp"
#include "error.hpp"

namespace korvel::database {

// The file recorded for a session id and the provider that recorded it;
// absent when it is not recorded.
struct RecordedFile {
    std::string provider, file_path;
};
Result<std::optional<RecordedFile>> get_session_file(Store& store, const std::string& session_id);

struct ClearedCounts {
    std::int64_t metrics = 0, sessions = 0, kept = 0;
};

// Deletes every session_metrics row and every agent_sessions row without a
// rating; a rated session keeps its row and ratings but loses its metrics
// and AI results and its file stamp, so a rescan reads it again. Projects
// stay. One transaction: the counts are exactly what was done and a failure
// changes nothing.
Result<ClearedCounts> clear_all_sessions(Store& store);

}  // namespace korvel::database
