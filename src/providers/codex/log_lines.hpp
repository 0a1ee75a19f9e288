#pragma once
// The lines of the "codex" log that are Codex's own records rather than ours.

#include <optional>
#include <string_view>

#include "log_entry.hpp"

namespace korvel::providers::codex {

// The entry shown for one such line; nothing when it is not one.
std::optional<logging::LogEntry> convert_log_line(std::string_view line);

}  // namespace korvel::providers::codex
