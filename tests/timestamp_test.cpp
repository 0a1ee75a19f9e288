// Times are formatted without the C library: the text must stay what
// gmtime_r and printf give, over the whole range and at every boundary.

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <random>

#include "util/timestamp.hpp"

using namespace korvel;
using database::UtcTime;

namespace {

// Builds the expected text from gmtime_r and snprintf. The fraction takes the fewest of 0, 3, 6 or
// 9 digits that lose nothing: 5'000'000 gives ".005", 123'000 gives ".000123", 7 gives
// ".000000007".
std::string reference(std::int64_t secs, std::int64_t nanos, const char* zone) {
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (!gmtime_r(&tt, &tm)) return "?";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = buf;
    // Milliseconds are tried before microseconds, since a whole millisecond passes both tests;
    // zero also divides evenly, so `&& nanos` sends it on to the empty fraction.
    if (nanos % 1'000'000 == 0 && nanos)
        std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(nanos / 1'000'000));
    else if (nanos % 1'000 == 0 && nanos)
        std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(nanos / 1'000));
    else if (nanos)
        std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(nanos));
    else
        buf[0] = '\0';
    return out + buf + zone;
}

SystemTime at(std::int64_t secs, std::int64_t nanos) {
    // The product must fit in 64 bits, so callers keep secs within about ±9.2 billion.
    return SystemTime(std::chrono::nanoseconds(secs * 1'000'000'000 + nanos));
}

}  // namespace

TEST(Timestamps, FormatAsTheCLibraryDoes) {
    const std::int64_t secs[] = {
        0,           -1,          59,          86399,       86400,        951782400,   // 2000-02-29
        951868800,   // 2000-03-01
        4107542399,  // 2100-02-28T23:59:59
        4107542400,  // 2100-03-01
        1767225599,  1767225600,  -86401,      -2208988800,  // 1900-01-01
        -62135596800,  // 0001-01-01
        253402300799,  // 9999-12-31T23:59:59
        9223372036,    // past the nanosecond clock's range in seconds, still formatted
    };
    const std::int64_t nanos[] = {0, 1, 999'999'999, 5'000'000, 123'000, 120'000'000, 7};
    for (auto s : secs) {
        for (auto n : nanos) {
            UtcTime t{s, static_cast<std::uint32_t>(n)};
            EXPECT_EQ(database::format_rfc3339_z(t), reference(s, n, "Z")) << s << " " << n;
            // 9'000'000'000 s is 9.0e18 ns, just under the signed 64-bit limit of about 9.22e18;
            // later or earlier times are checked through UtcTime alone.
            if (s > -9'000'000'000 && s < 9'000'000'000) {
                EXPECT_EQ(format_rfc3339(at(s, n)), reference(s, n, "+00:00")) << s << " " << n;
            }
        }
    }
    // Past year 9999, and before year 1: the library's own text.
    for (std::int64_t s : {253402300800LL, -62135596801LL, -62167219200LL}) {
        // The years here are 10000, which takes five digits, and 0, padded to "0000".
        EXPECT_EQ(database::format_rfc3339_z(UtcTime{s, 0}), reference(s, 0, "Z")) << s;
    }
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        // Spans 0001-01-01 to a little past year 10000, so five-digit years turn up too.
        std::int64_t s = static_cast<std::int64_t>(rng() % 320'000'000'000ULL) - 62'135'596'800LL;
        std::int64_t n = static_cast<std::int64_t>(rng() % 1'000'000'000ULL);
        // Random nanoseconds would almost never be whole milliseconds, so every third sample is
        // rounded down to one.
        if (i % 3 == 0) n -= n % 1'000'000;
        ASSERT_EQ(database::format_rfc3339_z(UtcTime{s, static_cast<std::uint32_t>(n)}), reference(s, n, "Z"))
            << s << " " << n;
    }
    // Negative milliseconds round down to the earlier second: -1 ms is second -1 plus 999 ms,
    // 23:59:59.999 on 1969-12-31.
    EXPECT_EQ(format_rfc3339_millis(-1), reference(-1, 999'000'000, "+00:00"));
    EXPECT_EQ(format_utc_date(at(951782400, 0)), "2000-02-29");
}
