#pragma once
// The "opencode" history scan: every session of every project in
// <base>/storage, converted into the transcript cache, one SessionInfo each.

#include <filesystem>
#include <vector>

#include "error.hpp"
#include "providers/session_scanner.hpp"

namespace korvel::providers::session_scanner {

// `base` is the expanded, existing base path.
Result<std::vector<SessionInfo>> scan_opencode_sessions(const fs::path& base);

}  // namespace korvel::providers::session_scanner
