#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace korvel {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

SystemTime now_utc();

// RFC 3339 in UTC with "+00:00"; a fraction of 3, 6 or 9 digits only when
// the time has one, the fewest that hold it exactly.
std::string format_rfc3339(SystemTime t);

// Milliseconds since the Unix epoch as RFC 3339, or nothing when out of range.
std::optional<std::string> format_rfc3339_millis(std::int64_t millis);

// The UTC calendar date as YYYY-MM-DD.
std::string format_utc_date(SystemTime t);

}  // namespace korvel
