#pragma once
// The "opencode" history scan: every session of every project in
// <base>/storage, converted into the transcript cache, one SessionInfo each.

#include <filesystem>
#include <vector>

#include "error.hpp"
#include "providers/opencode/parser.hpp"
#include "providers/session_scanner.hpp"

namespace korvel::providers::opencode {

// `base` is the expanded, existing base path.
Result<std::vector<SessionInfo>> scan_opencode_sessions(const fs::path& base, session_scanner::ScanLog& log);

// One session converted into the transcript cache, the record of it.
Result<SessionInfo> convert_opencode_session(const OpenCodeParser& parser, const std::string& session_id);

}  // namespace korvel::providers::opencode
