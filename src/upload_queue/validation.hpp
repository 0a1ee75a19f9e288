#pragma once
// Checks a session must pass before history admission queues it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "util/line_reader.hpp"

namespace korvel::upload_queue::validation {

inline constexpr std::uint64_t kMaxSessionBytes = 104'857'600;

struct ValidatedFile {
    std::filesystem::path path;  // canonical: every symbolic link resolved
    std::uint64_t size = 0;
};

// A file under ~/.korvel or one of the providers' upload roots (the
// catalog's), at most kMaxSessionBytes. Errors read "Validation error: ...".
Result<ValidatedFile> validate_session_file(const std::string& path);

struct TimestampCheck {
    bool valid = false;
    std::string reason;
};
// Valid when some line is a JSON object with a "timestamp" key; stops at
// the first such line. A line longer than `max_line` counts as one that
// does not parse, with one warning naming `name`.
TimestampCheck validate_jsonl_timestamps(std::string_view text, std::string_view name = {},
                                         std::size_t max_line = lines::kMaxLineBytes);

}  // namespace korvel::upload_queue::validation
