#pragma once
// The history scan of Claude Code: <base>/projects/<project>/<session>.jsonl.

#include <filesystem>
#include <vector>

#include "error.hpp"
#include "providers/session_scanner.hpp"

namespace korvel::providers::session_scanner {

// `base` is the expanded, existing base path.
Result<std::vector<SessionInfo>> scan_claude_sessions(const fs::path& base, ScanLog& log);

}  // namespace korvel::providers::session_scanner
