/*
 * Makes random UUIDs and brings UUID text from elsewhere to the same spelling, so ids from both
 * can be compared as plain strings. The two functions share no state; each yields 36 lower-case
 * characters with hyphens after digits 8, 12, 16 and 20.
 */
#include "util/ids.hpp"

#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace korvel::ids {

std::string new_uuid_v4() {
    static std::once_flag ready;
    std::call_once(ready, [] {
        if (sodium_init() < 0) std::abort();  // no usable random source: no id can be made
    });
    unsigned char raw[16];
    randombytes_buf(raw, sizeof raw);
    std::uint64_t hi = 0, lo = 0;
    std::memcpy(&hi, raw, 8);
    std::memcpy(&lo, raw + 8, 8);
    // Version 4 goes into the top of the third group, so drawn digits ffff print as 4fff; the next
    // line makes the fourth group start with 8, 9, a or b.
    hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
    lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
    char buf[37];
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xffff), static_cast<unsigned>(hi & 0xffff),
                  static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xffffffffffffULL));
    return buf;
}

std::optional<std::string> normalize_uuid(std::string_view t) {
    if (t.rfind("urn:uuid:", 0) == 0) t.remove_prefix(9);
    // Braces count only around the hyphenated form: 32 digits in braces are 34 characters and are
    // refused below.
    if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
    std::string digits;
    if (t.size() == 36) {
        for (std::size_t i = 0; i < t.size(); ++i) {
            bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash_pos != (t[i] == '-')) return std::nullopt;
            if (!dash_pos) digits += t[i];
        }
    } else if (t.size() == 32) {
        digits = t;
    } else {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        char c = digits[i];
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
        // i counts digits, not output characters, so 12 here is position 13 of the result.
        if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
        out += c;
    }
    return out;
}

}  // namespace korvel::ids
