#pragma once
// Recording one observed session file in the store.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "database/sessions.hpp"
#include "error.hpp"

namespace korvel::providers::db_helpers {

// What a session file tells about its session, read as little as possible:
// the working directory from the first lines, the first timestamped line
// from the top and the first from the bottom.
struct SessionFileFacts {
    std::optional<std::string> read_error;  // the file could not be read
    bool has_lines = false;
    std::optional<std::string> cwd;
    std::optional<database::UtcTime> start, end;
};

SessionFileFacts read_session_file_facts(const std::string& provider, const std::filesystem::path& path);

// An RFC 3339 date-time with offset, as UTC.
std::optional<database::UtcTime> parse_rfc3339(std::string_view text);

// Inserts the session, or merges it into its row when already known, then
// links it to the project of its working directory.
Status insert_session_immediately(const std::string& provider, const std::string& project_name,
                                  const std::string& session_id, const std::filesystem::path& file_path,
                                  std::uint64_t file_size, const std::optional<std::string>& file_hash);

}  // namespace korvel::providers::db_helpers
