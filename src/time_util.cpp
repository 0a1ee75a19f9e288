/*
 * Turns nanosecond time points and millisecond counts into UTC text. Each formatter splits its
 * input into whole seconds and a non-negative remainder, then lets gmtime_r work out the calendar
 * fields in a caller-owned tm. The two RFC 3339 functions share one text builder, which also
 * chooses the width of the fraction.
 */
#include "time_util.hpp"

#include <cstdio>
#include <ctime>

namespace korvel {

SystemTime now_utc() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

static bool split(SystemTime t, std::tm& tm, std::int64_t& nanos) {
    auto ns = t.time_since_epoch().count();
    std::int64_t secs = ns / 1'000'000'000;
    nanos = ns % 1'000'000'000;
    // Integer division truncates toward zero, so a time before 1970 can leave a negative
    // remainder. Borrowing a second repairs it: -1 ns becomes second -1 plus 999'999'999 ns, which
    // is 23:59:59.999999999 on 1969-12-31.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        secs -= 1;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    return gmtime_r(&tt, &tm) != nullptr;
}

static std::string format_tm(const std::tm& tm, std::int64_t nanos) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = buf;
    if (nanos != 0) {
        char frac[32];
        // The coarsest unit that divides evenly wins: 500'000'000 gives ".500", 1'000 gives
        // ".000001" and 1'500 needs all nine digits.
        if (nanos % 1'000'000 == 0)
            std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1'000'000));
        else if (nanos % 1'000 == 0)
            std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1'000));
        else
            std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
        out += frac;
    }
    out += "+00:00";
    return out;
}

std::string format_rfc3339(SystemTime t) {
    std::tm tm{};
    std::int64_t nanos = 0;
    if (!split(t, tm, nanos)) return "1970-01-01T00:00:00+00:00";
    return format_tm(tm, nanos);
}

std::optional<std::string> format_rfc3339_millis(std::int64_t millis) {
    // Keep within years 0..9999 so the text stays RFC 3339.
    constexpr std::int64_t min_ms = -62167219200000LL, max_ms = 253402300799999LL;
    if (millis < min_ms || millis > max_ms) return std::nullopt;
    std::int64_t secs = millis / 1000, rem = millis % 1000;
    if (rem < 0) {
        rem += 1000;
        secs -= 1;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (!gmtime_r(&tt, &tm)) return std::nullopt;
    // rem is now 0 to 999, so the fraction is either absent or three digits.
    return format_tm(tm, rem * 1'000'000);
}

std::string format_utc_date(SystemTime t) {
    std::tm tm{};
    std::int64_t nanos = 0;
    split(t, tm, nanos);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

}  // namespace korvel
