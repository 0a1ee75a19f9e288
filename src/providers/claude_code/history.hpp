#pragma once
// The history scan of Claude Code: <base>/projects/<project>/<session>.jsonl.

#include <filesystem>
#include <vector>

#include "error.hpp"
#include "providers/session_scanner.hpp"

namespace korvel::providers::claude_code {

// `base` is the expanded, existing base path.
Result<std::vector<SessionInfo>> scan_claude_sessions(const std::filesystem::path& base, session_scanner::ScanLog& log);

}  // namespace korvel::providers::claude_code
