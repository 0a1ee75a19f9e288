#pragma once
// Instants as the program reads and writes them: RFC 3339 text, epoch
// milliseconds and UTC dates.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

namespace korvel::database {

// A UTC instant with nanosecond precision.
struct UtcTime {
    std::int64_t secs = 0;   // since the Unix epoch, floored
    std::uint32_t nanos = 0;  // 0..999'999'999
    // Whole seconds times 1000 plus the nanoseconds' whole milliseconds.
    std::int64_t millis() const { return secs * 1000 + nanos / 1'000'000; }
    bool operator==(const UtcTime&) const = default;
};

// Milliseconds since the Unix epoch as an instant, or nothing outside years
// 0 to 9999 (what RFC 3339 can write).
std::optional<UtcTime> time_from_millis(std::int64_t millis);

// end - start in whole milliseconds, truncated toward zero.
std::int64_t millis_between(const UtcTime& start, const UtcTime& end);

// RFC 3339 ending in "Z"; the fraction as format_rfc3339 writes it.
std::string format_rfc3339_z(const UtcTime& t);

}  // namespace korvel::database

namespace korvel::providers::db_helpers {

// An RFC 3339 date-time with offset, as UTC.
std::optional<database::UtcTime> parse_rfc3339(std::string_view text);

}  // namespace korvel::providers::db_helpers
