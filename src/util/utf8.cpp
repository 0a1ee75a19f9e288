/*
 * Checks UTF-8, repairs it and trims Unicode white space, with no state kept between calls. The
 * checker assembles each code point and then tests its range, while the repairer narrows the range
 * allowed for the second byte; both refuse overlong forms, surrogates and values above U+10FFFF.
 * Trimming asks the white-space matcher at both ends in forward passes and returns a view, so the
 * caller's bytes must outlive the result.
 */
#include "util/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace korvel {

// Length of the Unicode White_Space character starting at s[i], or 0.
std::size_t unicode_space_at(std::string_view s, std::size_t i) {
    // Needs i < s.size(). The cast matters where char is signed, since bytes from 0x80 up would
    // compare as negative.
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // Reads past the end give 0, which matches no trailing byte below, so a cut-off sequence
    // counts as no space.
    auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 ||
                                       at(2) == 0xAF))
        return 3;                                                // U+2000-200A, 2028, 2029, 202F
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
    return 0;
}

bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0, n = s.size();
    while (i < n) {
        // ASCII runs, eight bytes at a time: most session text is ASCII.
        while (i + 8 <= n) {
            std::uint64_t w;
            // memcpy reads the word without needing p + i to be aligned.
            std::memcpy(&w, p + i, 8);
            // A set high bit in any of the eight bytes sends the word to the bytewise path; the
            // mask is alike in each byte, so byte order does not matter.
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            // Each continuation adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned char c = b[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        std::size_t len = 0;
        // Bounds for the second byte: E0 from A0 and F0 from 90 exclude overlong forms, ED up to
        // 9F excludes surrogates, F4 up to 8F stops at U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        // Counts the bytes accepted, lead included. Starting at 1 means even a bad lead moves the
        // scan on.
        std::size_t k = 1;
        if (len) {
            // The second byte has a lead-dependent range; later ones are plain continuations.
            for (; k < len && i + k < n; ++k) {
                unsigned char cc = b[i + k];
                unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
                if (cc < l || cc > h) break;
            }
        }
        // For E2 82 41, k stops at 2: one replacement covers E2 82, and 41 is then read afresh as
        // a letter.
        if (len && k == len) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += k;  // a maximal invalid prefix becomes one replacement
        }
    }
    return out;
}

std::string_view trim_unicode(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        std::size_t n = unicode_space_at(s, b);
        if (!n) break;
        b += n;
    }
    // Scan forward, remembering where the last non-space character ended.
    std::size_t e = b, i = b;
    while (i < s.size()) {
        std::size_t n = unicode_space_at(s, i);
        if (n) {
            i += n;
        } else {
            ++i;
            while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
            // Inner spaces are kept because the next non-space moves e past them: "a b " ends with
            // e at 3. With nothing but spaces, e stays at b and the view is empty.
            e = i;
        }
    }
    return s.substr(b, e - b);
}

}  // namespace korvel
