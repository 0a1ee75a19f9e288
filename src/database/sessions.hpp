#pragma once
// Writing sessions and projects: the store side of session recording.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "database/store.hpp"
#include "error.hpp"
#include "util/timestamp.hpp"

namespace korvel::database {

struct NewSession {
    std::string provider, project_name, session_id, file_name, file_path;
    std::uint64_t file_size = 0;
    std::optional<std::string> file_hash;
    std::optional<UtcTime> start, end;
    std::optional<std::int64_t> duration_ms;
    std::optional<std::string> cwd, git_branch, first_commit, latest_commit;
};

// Inserts a new agent_sessions row and returns its id. A known session id
// fails with SQLite's "UNIQUE constraint failed" text.
Result<std::string> insert_session(Store& store, const NewSession& s);

struct SessionUpdate {
    std::string session_id;
    std::uint64_t file_size = 0;
    std::optional<std::string> file_hash;
    std::optional<UtcTime> start, end;
    std::optional<std::string> cwd, git_branch, commit;
};

// Merges a re-read of a session file into its row. What the re-read did not
// find is kept as stored; the row becomes unsynced with both statuses
// "pending".
Status update_session(Store& store, const SessionUpdate& u);

// The id of the project of this directory, created or refreshed.
Result<std::string> insert_or_get_project(Store& store, const std::string& name,
                                          const std::optional<std::string>& github_repo, const std::string& cwd,
                                          const std::string& project_type);

Status attach_session_to_project(Store& store, const std::string& session_id, const std::string& project_id);
Status update_session_project_name(Store& store, const std::string& session_id, const std::string& name);

struct StoredFile {
    std::int64_t size = 0;
    std::int64_t recorded_at = 0;  // uploaded_at: when the row was last written
};
// File path -> what the store holds of it, for one provider.
using StoredFiles = std::map<std::string, StoredFile>;
Result<StoredFiles> stored_files(Store& store, std::string_view provider);

}  // namespace korvel::database
