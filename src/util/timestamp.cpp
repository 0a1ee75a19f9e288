/*
 * Converts between instants, RFC 3339 text, UTC dates and epoch milliseconds. Writing goes through
 * utc_fields, which turns seconds into calendar fields, and format_tm, which lays them out; the
 * public formatters differ in their input, their suffix and what they do on failure. Reading goes
 * the other way: parse_rfc3339 checks the text and days_from_civil counts its days. Seconds are
 * floored throughout, so the nanoseconds are never negative, even before 1970.
 */
#include "util/timestamp.hpp"

#include <cstdio>
#include <ctime>

namespace korvel {

SystemTime now_utc() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// gmtime_r's fields, computed here for years 1 to 9999 (every log line and
// answer takes a time; the library call takes a lock each time).
static bool utc_fields(std::int64_t secs, std::tm& tm) {
    constexpr std::int64_t kFirst = -62135596800LL, kLast = 253402300799LL;  // 0001-01-01, 9999-12-31T23:59:59
    // Other years go to gmtime_r, among them year 0, which time_from_millis still lets through.
    if (secs < kFirst || secs > kLast) {
        std::time_t tt = static_cast<std::time_t>(secs);
        return gmtime_r(&tt, &tm) != nullptr;
    }
    std::int64_t days = secs / 86400, rem = secs % 86400;
    // Division truncates toward zero, so times before 1970 need flooring: -1 gives day -1 and
    // 86399 seconds, which is 1969-12-31T23:59:59.
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    // Days to civil date in the proleptic Gregorian calendar, by 400-year eras.
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    // Takes out the leap days before dividing by 365. For 1970-01-01, days is 719468, era 4 and
    // doe 135080, which gives yoe 369 and doy 306.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and five of them take 153 days. A doy of 306 gives mp 10 and
    // mday 1, so January 1.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t mday = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t mon = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a year that began in March, so they belong to the next calendar
    // year: 369 + 1600 + 1 = 1970.
    const std::int64_t year = yoe + era * 400 + (mon <= 2 ? 1 : 0);
    // Weekday and day of the year stay 0 here, unlike with gmtime_r; format_tm does not read them.
    tm = std::tm{};
    tm.tm_year = static_cast<int>(year - 1900);
    tm.tm_mon = static_cast<int>(mon - 1);
    tm.tm_mday = static_cast<int>(mday);
    tm.tm_hour = static_cast<int>(rem / 3600);
    tm.tm_min = static_cast<int>(rem / 60 % 60);
    tm.tm_sec = static_cast<int>(rem % 60);
    return true;
}

static bool split(SystemTime t, std::tm& tm, std::int64_t& nanos) {
    auto ns = t.time_since_epoch().count();
    std::int64_t secs = ns / 1'000'000'000;
    nanos = ns % 1'000'000'000;
    // One nanosecond before the epoch becomes second -1 with 999,999,999 nanoseconds.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        secs -= 1;
    }
    return utc_fields(secs, tm);
}

// Writes v from the right, padded with zeros: 7 with width 2 gives "07". v must not be negative,
// width must not exceed the buffer's 20, and digits beyond the width are lost.
static void put_digits(std::string& out, std::int64_t v, int width) {
    char buf[20];
    for (int i = width - 1; i >= 0; --i, v /= 10) buf[i] = static_cast<char>('0' + v % 10);
    out.append(buf, static_cast<std::size_t>(width));
}

static std::string format_tm(const std::tm& tm, std::int64_t nanos) {
    const int year = tm.tm_year + 1900;
    if (year >= 0 && year <= 9999 && nanos >= 0 && nanos < 1'000'000'000) {
        // The printf form below, digit by digit.
        std::string out;
        out.reserve(36);
        put_digits(out, year, 4);
        out += '-';
        put_digits(out, tm.tm_mon + 1, 2);
        out += '-';
        put_digits(out, tm.tm_mday, 2);
        out += 'T';
        put_digits(out, tm.tm_hour, 2);
        out += ':';
        put_digits(out, tm.tm_min, 2);
        out += ':';
        put_digits(out, tm.tm_sec, 2);
        if (nanos != 0) {
            out += '.';
            // Picks the shortest exact form: 120,000,000 gives .120, 1,000 gives .000001 and 1,500
            // needs all nine digits.
            if (nanos % 1'000'000 == 0)
                put_digits(out, nanos / 1'000'000, 3);
            else if (nanos % 1'000 == 0)
                put_digits(out, nanos / 1'000, 6);
            else
                put_digits(out, nanos, 9);
        }
        out += "+00:00";
        return out;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = buf;
    if (nanos != 0) {
        char frac[32];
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
    auto t = database::time_from_millis(millis);
    if (!t) return std::nullopt;
    std::tm tm{};
    if (!utc_fields(t->secs, tm)) return std::nullopt;
    return format_tm(tm, t->nanos);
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

namespace korvel::database {

std::optional<UtcTime> time_from_millis(std::int64_t millis) {
    // From 0000-01-01T00:00:00.000 to 9999-12-31T23:59:59.999, both included.
    constexpr std::int64_t min_ms = -62167219200000LL, max_ms = 253402300799999LL;
    if (millis < min_ms || millis > max_ms) return std::nullopt;
    std::int64_t secs = millis / 1000, rem = millis % 1000;
    if (rem < 0) {
        rem += 1000;
        secs -= 1;
    }
    return UtcTime{secs, static_cast<std::uint32_t>(rem * 1'000'000)};
}

std::int64_t millis_between(const UtcTime& start, const UtcTime& end) {
    std::int64_t ds = end.secs - start.secs;
    std::int64_t dn = static_cast<std::int64_t>(end.nanos) - static_cast<std::int64_t>(start.nanos);
    // Give both parts one sign so that truncating each truncates the whole.
    if (ds > 0 && dn < 0) {
        ds -= 1;
        dn += 1'000'000'000;
    } else if (ds < 0 && dn > 0) {
        ds += 1;
        dn -= 1'000'000'000;
    }
    return ds * 1000 + dn / 1'000'000;
}

std::string format_rfc3339_z(const UtcTime& t) {
    std::tm tm{};
    if (!utc_fields(t.secs, tm)) return "1970-01-01T00:00:00Z";
    std::string out = format_tm(tm, t.nanos);
    out.resize(out.size() - 6);  // "+00:00"
    return out + "Z";
}

}  // namespace korvel::database

namespace korvel::providers::db_helpers {
namespace {

using database::UtcTime;

// Reads exactly n digits and refuses signs and spaces. It checks the bounds itself; on false, out
// may hold a partial number.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// The reverse of the arithmetic in utc_fields, with the same March-based years. 1970-01-01 becomes
// year 1969, doy 306 and doe 135080, and the result is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Adding -3 to an unsigned month wraps around to the intended value, so March becomes 0;
    // January becomes 10.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
    int year, mon, day, hour, min, sec;
    // The length test must come before the separators are indexed; digits checks its own range.
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mon) || s[7] != '-' ||
        !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
        s[13] != ':' || !digits(s, 14, 2, min) || s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    std::size_t i = 19;
    std::uint32_t nanos = 0;
    if (i < s.size() && s[i] == '.') {
        std::size_t start = ++i;
        std::uint32_t scale = 100'000'000;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // The ninth digit has scale 1; after it scale is 0, so further digits are accepted but
            // cut off, not rounded.
            nanos += static_cast<std::uint32_t>(s[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return std::nullopt;
    }
    if (i >= s.size()) return std::nullopt;
    int offset = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        int oh, om;
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
            om > 59)
            return std::nullopt;
        // Local time is UTC plus the offset, so it is subtracted below: 12:00 at +02:00 gives 7200
        // and becomes 10:00 UTC.
        offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;

    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // Second 60 is let through for leap seconds and becomes the first second of the next minute.
    if (mon < 1 || mon > 12 || day < 1 || day > mdays[mon - 1] + (mon == 2 && leap ? 1 : 0) || hour > 23 ||
        min > 59 || sec > 60)
        return std::nullopt;
    std::int64_t secs = days_from_civil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 +
                        hour * 3600 + min * 60 + sec - offset;
    return UtcTime{secs, nanos};
}

}  // namespace korvel::providers::db_helpers
