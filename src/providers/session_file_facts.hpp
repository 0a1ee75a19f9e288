#pragma once
// What a session file tells about its session, read as little as possible.
//
// Memory is bounded by the line bound, never by the file: a line longer than
// it is skipped (and counted), and so is a line holding a NUL byte (no JSON
// text can), without being held. Holes of sparse files are stepped over
// without reading. The start and end are those of the first and last
// timestamped lines that are within the bound.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "database/session_facts.hpp"

namespace korvel::providers::db_helpers {

SessionFileFacts read_session_file_facts(const std::string& provider, const std::filesystem::path& path,
                                         const FactsLimits& limits = {});

}  // namespace korvel::providers::db_helpers
