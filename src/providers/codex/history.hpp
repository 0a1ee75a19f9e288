#pragma once
// The history scan of Codex: every *.jsonl below <base>/sessions.

#include <filesystem>
#include <vector>

#include "error.hpp"
#include "providers/session_scanner.hpp"

namespace korvel::providers::codex {

// `base` is the expanded, existing base path.
Result<std::vector<SessionInfo>> scan_codex_sessions(const std::filesystem::path& base, session_scanner::ScanLog& log);

// Appends every *.jsonl file below `directory`, depth first in listing
// order. Only `directory` itself being unlistable is an error; deeper
// directories that cannot be listed are logged and skipped, and a directory
// already entered (a link cycle) is not entered again.
Status find_session_files(const std::filesystem::path& directory, std::vector<std::filesystem::path>& list,
                          session_scanner::ScanLog& log);

}  // namespace korvel::providers::codex
