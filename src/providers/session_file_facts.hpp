#pragma once
// What a session file tells about its session, read as little as possible.

#include <filesystem>
#include <optional>
#include <string>

#include "util/timestamp.hpp"

namespace korvel::providers::db_helpers {

// The working directory from the first lines, the first timestamped line
// from the top and the first from the bottom.
struct SessionFileFacts {
    std::optional<std::string> read_error;  // the file could not be read
    bool has_lines = false;
    std::optional<std::string> cwd;
    std::optional<database::UtcTime> start, end;
};

SessionFileFacts read_session_file_facts(const std::string& provider, const std::filesystem::path& path);

}  // namespace korvel::providers::db_helpers
