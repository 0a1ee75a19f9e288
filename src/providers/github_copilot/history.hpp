#pragma once
// The history scan of GitHub Copilot: each <base>/history-session-state/
// session_*.json, through its snapshot.

#include <filesystem>
#include <vector>

#include "error.hpp"
#include "providers/session_scanner.hpp"

namespace korvel::providers::github_copilot {

// `base` is the expanded, existing base path.
Result<std::vector<SessionInfo>> scan_copilot_sessions(const std::filesystem::path& base,
                                                       session_scanner::ScanLog& log);
// One Copilot session file: its snapshot made or found, the record of it.
Result<SessionInfo> parse_copilot_session(const std::filesystem::path& path, session_scanner::ScanLog& log);

}  // namespace korvel::providers::github_copilot
