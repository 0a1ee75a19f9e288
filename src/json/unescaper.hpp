#pragma once
// The two directions of a JSON string literal: its content checked and
// unescaped one byte at a time, as the library checks it, and a text
// escaped as the library writes it.

#include <string>
#include <string_view>

namespace korvel::strict_record {

// A string literal's content as written between its quotes, checked as
// the library checks it (no raw control character, known escapes, \u with
// four hex digits and surrogates in pairs, UTF-8 as RFC 3629 has it) and,
// when asked, unescaped into UTF-8.
class Unescaper {
public:
    // The fault of `c`, or null; `out`, when given, gets the text.
    const char* feed(unsigned char c, std::string* out) {
        switch (state_) {
            case State::Plain:
                if (c == '\\') {
                    state_ = State::Escape;
                    return nullptr;
                }
                if (c < 0x20) return "a control character in a string that must be escaped";
                if (c >= 0x80) {
                    if (c >= 0xC2 && c <= 0xDF) {
                        start_utf8(1, 0x80, 0xBF);
                    } else if (c == 0xE0) {
                        start_utf8(2, 0xA0, 0xBF);
                    } else if (c == 0xED) {
                        start_utf8(2, 0x80, 0x9F);
                    } else if (c >= 0xE1 && c <= 0xEF) {
                        start_utf8(2, 0x80, 0xBF);
                    } else if (c == 0xF0) {
                        start_utf8(3, 0x90, 0xBF);
                    } else if (c >= 0xF1 && c <= 0xF3) {
                        start_utf8(3, 0x80, 0xBF);
                    } else if (c == 0xF4) {
                        start_utf8(3, 0x80, 0x8F);
                    } else {
                        return "invalid UTF-8 in a string";
                    }
                }
                if (out) out->push_back(static_cast<char>(c));
                return nullptr;
            case State::Utf8:
                if (c < lo_ || c > hi_) return "invalid UTF-8 in a string";
                lo_ = 0x80;
                hi_ = 0xBF;
                if (--left_ == 0) state_ = State::Plain;
                if (out) out->push_back(static_cast<char>(c));
                return nullptr;
            case State::Escape: {
                char e = 0;
                switch (c) {
                    case '"': e = '"'; break;
                    case '\\': e = '\\'; break;
                    case '/': e = '/'; break;
                    case 'b': e = '\b'; break;
                    case 'f': e = '\f'; break;
                    case 'n': e = '\n'; break;
                    case 'r': e = '\r'; break;
                    case 't': e = '\t'; break;
                    case 'u':
                        state_ = State::Hex;
                        left_ = 4;
                        unit_ = 0;
                        return nullptr;
                    default: return "an invalid escape in a string";
                }
                if (high_) return "a lone surrogate in a string";
                state_ = State::Plain;
                if (out) out->push_back(e);
                return nullptr;
            }
            case State::Hex: {
                int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
                if (d < 0) return "an invalid \\u escape in a string";
                unit_ = unit_ * 16 + static_cast<unsigned>(d);
                if (--left_) return nullptr;
                state_ = State::Plain;
                if (high_) {
                    if (unit_ < 0xDC00 || unit_ > 0xDFFF) return "a lone surrogate in a string";
                    put(0x10000 + ((high_ - 0xD800) << 10) + (unit_ - 0xDC00), out);
                    high_ = 0;
                    return nullptr;
                }
                if (unit_ >= 0xDC00 && unit_ <= 0xDFFF) return "a lone surrogate in a string";
                if (unit_ >= 0xD800 && unit_ <= 0xDBFF) {
                    high_ = unit_;
                    state_ = State::Low;
                    return nullptr;
                }
                put(unit_, out);
                return nullptr;
            }
            case State::Low:
                if (c != '\\') return "a lone surrogate in a string";
                state_ = State::Escape;
                return nullptr;
        }
        return nullptr;
    }
    // Between characters: a quote here ends the literal.
    bool at_boundary() const { return state_ == State::Plain; }

private:
    enum class State { Plain, Utf8, Escape, Hex, Low };
    void start_utf8(int left, unsigned char lo, unsigned char hi) {
        state_ = State::Utf8;
        left_ = left;
        lo_ = lo;
        hi_ = hi;
    }
    static void put(unsigned cp, std::string* out) {
        if (!out) return;
        if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    State state_ = State::Plain;
    int left_ = 0;
    unsigned char lo_ = 0x80, hi_ = 0xBF;
    unsigned unit_ = 0, high_ = 0;
};

// Appends `text` escaped as the JSON library writes a string's content:
// its escapes for the usual controls, other controls as \u00xx, all else
// as it is.
void append_escaped(std::string& out, std::string_view text);

}  // namespace korvel::strict_record
