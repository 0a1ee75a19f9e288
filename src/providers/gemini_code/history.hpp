#pragma once
// The history scan of Gemini Code: every chat file under <base>/tmp is
// converted into the transcript cache, and its record names the cached
// transcript.

#include <filesystem>
#include <vector>

#include "error.hpp"
#include "providers/session_scanner.hpp"

namespace korvel::providers::gemini_code {

// `base` is the expanded, existing Gemini Code home.
Result<std::vector<SessionInfo>> scan_gemini_sessions(const std::filesystem::path& base, session_scanner::ScanLog& log);

}  // namespace korvel::providers::gemini_code
