#include "json/strict_record.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <string>

namespace korvel::strict_record {

namespace {

Shape scalar(Kind k) {
    Shape s;
    s.kind = k;
    return s;
}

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

// What may become of the next string literal: sent to the spool when long
// (a Text slot, a skipped value), read as ever (a kept value, a raw one),
// or refused when long (a key).
enum class Divert { Yes, No, Key };

// The text as the library reads it: in pieces from a source, or all at
// once, with the place of the last character read kept for the reader's own
// errors (line and column as they stand after it, and before it).
struct Feed {
    const char* p = nullptr;
    const char* end = nullptr;
    const Source* source = nullptr;  // null: nothing more after [p, end)
    std::vector<char> buf;
    std::optional<Error> failed;
    std::size_t line = 1, column = 0, line_before = 1, column_before = 0;
    char last = 0;

    // Long literals (a source with a spool only).
    Spool* spool = nullptr;
    std::size_t divert_over = 0, key_bytes = 0;
    Divert divert = Divert::No;
    bool in_string = false, escaped = false;
    std::size_t literal_bytes = 0;
    // The start of a literal looked at before the library reads it, then
    // given to it; the source's piece waits meanwhile.
    std::string hold;
    bool serving_hold = false;
    const char* saved_p = nullptr;
    const char* saved_end = nullptr;
    // The literal the library last finished, when its content went to the spool.
    std::optional<TextRef> diverted;
    // Characters of the current line the library never saw (sent to the
    // spool): its own error positions are short by these.
    std::size_t hidden_on_line = 0;

    bool more() {
        if (failed) return false;
        while (p == end) {
            if (serving_hold) {
                serving_hold = false;
                p = saved_p;
                end = saved_end;
                continue;
            }
            if (!refill()) return false;
        }
        return true;
    }
    // The next piece of the source into buf.
    bool refill() {
        if (!source || failed) return false;
        auto n = (*source)(buf.data(), buf.size());
        if (!n) {
            failed = std::move(n).take_error();
            return false;
        }
        if (*n == 0) {
            source = nullptr;
            return false;
        }
        p = buf.data();
        end = p + std::min(*n, buf.size());
        return true;
    }
    // While set, every character read is added to it (a raw value's text).
    std::string* capture = nullptr;

    void step() {
        line_before = line;
        column_before = column;
        last = *p++;
        if (capture) capture->push_back(last);
        if (last == '\n') {
            ++line;
            column = 0;
            hidden_on_line = 0;
        } else {
            ++column;
        }
        if (!spool) return;
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (last == '\\')
                escaped = true;
            else if (last == '"')
                in_string = false;
            if (in_string && divert == Divert::Key && ++literal_bytes > key_bytes)
                fail_here("a key longer than " + std::to_string(key_bytes) + " bytes", 0);
        } else if (last == '"') {
            in_string = true;
            literal_bytes = 0;
            diverted.reset();
            if (divert == Divert::Yes && !capture) look_ahead();
        }
    }

private:
    void fail_here(const std::string& what, std::size_t ahead) {
        failed = err(ErrorCode::InvalidInput, what + " at line " + std::to_string(line) + " column " +
                                                  std::to_string(column + ahead));
    }

    // Holds the literal's content up to its closing quote, or past
    // divert_over sends it to the spool.
    void look_ahead() {
        hold.clear();
        bool esc = false;
        for (;;) {
            if (p == end && !refill()) break;  // the library meets the end after what is held
            char c = *p;
            if (!esc && c == '"') break;
            esc = !esc && c == '\\';
            hold.push_back(c);
            ++p;
            if (hold.size() > divert_over) return to_spool();
        }
        if (hold.empty()) return;
        saved_p = p;
        saved_end = end;
        p = hold.data();
        end = p + hold.size();
        serving_hold = true;
    }

    // The library is given an empty literal: only its closing quote.
    void to_spool() {
        TextRef ref{spool->id(), spool->size(), 0};
        Unescaper check;
        std::size_t ahead = 0;
        auto checked = [&](const char* from, const char* to) {
            for (const char* c = from; c != to; ++c) {
                ++ahead;
                if (const char* fault = check.feed(static_cast<unsigned char>(*c), nullptr)) {
                    fail_here(fault, ahead);
                    return false;
                }
            }
            return true;
        };
        auto keep = [&](const char* from, const char* to) {
            auto s = spool->append(std::string_view(from, static_cast<std::size_t>(to - from)));
            if (!s) {
                failed = std::move(s).take_error();
                return false;
            }
            ref.length += static_cast<std::uint64_t>(to - from);
            return true;
        };
        if (!checked(hold.data(), hold.data() + hold.size()) || !keep(hold.data(), hold.data() + hold.size()))
            return;
        hold.clear();
        for (;;) {
            if (p == end && !refill()) {
                if (!failed) fail_here("a string without its closing quote", ahead);
                return;
            }
            const char* q = p;
            for (; q != end && !(*q == '"' && check.at_boundary()); ++q)
                if (!checked(q, q + 1)) return;
            if (!keep(p, q)) return;
            p = q;
            if (q != end) break;
        }
        column += ahead;
        hidden_on_line += ahead;
        diverted = ref;
    }
};

class FeedIt {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    FeedIt() = default;
    explicit FeedIt(Feed* f) : f_(f) {}
    reference operator*() const { return *f_->p; }
    FeedIt& operator++() {
        f_->step();
        return *this;
    }
    FeedIt operator++(int) {
        FeedIt c = *this;
        ++*this;
        return c;
    }
    // Only ever compared with the end, which a default one stands for.
    bool operator==(const FeedIt& o) const { return done() == o.done(); }

private:
    bool done() const { return !f_ || !f_->more(); }
    Feed* f_ = nullptr;
};

// A JSON text the library has accepted, written as dumping its parsed
// value would write it: no white space, the members of every object in
// byte order of their keys (a repeated key keeps its last value), strings
// and numbers in the library's own forms. Only the keys' places of the
// objects being written are held, never a tree; an object's members are
// found by reading past them once more, so an object nested k deep is read
// k + 1 times (the reader bounds k).
class SortedText {
public:
    explicit SortedText(std::string_view text) : s_(text) {}
    std::string run() {
        out_.reserve(s_.size());
        std::size_t at = 0;
        write_value(at);
        return std::move(out_);
    }

private:
    void skip_ws(std::size_t& at) const {
        while (at < s_.size() && (s_[at] == ' ' || s_[at] == '\t' || s_[at] == '\n' || s_[at] == '\r')) ++at;
    }
    // The end of the string literal whose opening quote is at `at`.
    std::size_t string_end(std::size_t at) const {
        for (std::size_t i = at + 1;;) {
            const void* q = std::memchr(s_.data() + i, '"', s_.size() - i);
            if (!q) return s_.size();
            std::size_t end = static_cast<std::size_t>(static_cast<const char*>(q) - s_.data());
            std::size_t slashes = 0;
            while (end - slashes > at + 1 && s_[end - slashes - 1] == '\\') ++slashes;
            if (slashes % 2 == 0) return end + 1;
            i = end + 1;
        }
    }
    // Past the value at `at`, writing nothing.
    std::size_t skip_value(std::size_t at) const {
        std::size_t depth = 0;
        do {
            skip_ws(at);
            if (at >= s_.size()) return at;
            char c = s_[at];
            if (c == '"') {
                at = string_end(at);
            } else if (c == '{' || c == '[') {
                ++depth;
                ++at;
            } else if (c == '}' || c == ']') {
                --depth;
                ++at;
            } else if (c == ',' || c == ':') {
                ++at;
            } else {
                while (at < s_.size() && std::string_view(",:]} \t\n\r").find(s_[at]) == std::string_view::npos) ++at;
            }
        } while (depth > 0);
        return at;
    }
    // A literal's content, unescaped.
    std::string_view content(std::size_t at, std::size_t end, std::string& scratch) const {
        std::string_view raw = s_.substr(at + 1, end - at - 2);
        if (raw.find('\\') == std::string_view::npos) return raw;
        scratch.clear();
        Unescaper u;
        for (char c : raw) u.feed(static_cast<unsigned char>(c), &scratch);
        return scratch;
    }
    void write_string(std::size_t at, std::size_t end) {
        std::string_view raw = s_.substr(at, end - at);
        if (raw.find('\\') == std::string_view::npos) {
            out_.append(raw);  // nothing in it needs an escape
            return;
        }
        std::string scratch;
        out_ += '"';
        append_escaped(out_, content(at, end, scratch));
        out_ += '"';
    }
    void write_number(std::string_view n) {
        bool negative = !n.empty() && n[0] == '-';
        std::string_view digits = n.substr(negative ? 1 : 0);
        bool plain = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos &&
                     digits.size() <= (negative ? 18u : 19u) && n != "-0";
        if (plain) {
            out_.append(n);
            return;
        }
        // -0, integers past 64 bits and fractions: as the library writes them.
        out_ += json::parse(n).dump();
    }
    void write_value(std::size_t& at) {
        skip_ws(at);
        if (at >= s_.size()) return;
        char c = s_[at];
        if (c == '{') return write_object(at);
        if (c == '[') {
            out_ += '[';
            ++at;
            for (bool first = true;; first = false) {
                skip_ws(at);
                if (at >= s_.size()) return;
                if (s_[at] == ']') break;
                if (s_[at] == ',') ++at;
                if (!first) out_ += ',';
                write_value(at);
            }
            out_ += ']';
            ++at;
            return;
        }
        if (c == '"') {
            std::size_t end = string_end(at);
            write_string(at, end);
            at = end;
            return;
        }
        std::size_t end = at;
        while (end < s_.size() && std::string_view(",:]} \t\n\r").find(s_[end]) == std::string_view::npos) ++end;
        std::string_view token = s_.substr(at, end - at);
        if (c == 't' || c == 'f' || c == 'n')
            out_.append(token);
        else
            write_number(token);
        at = end;
    }
    void write_object(std::size_t& at) {
        // Where each member's key starts, in the text's order.
        std::vector<std::size_t> keys;
        ++at;
        for (;;) {
            skip_ws(at);
            if (at >= s_.size()) return;
            if (s_[at] == '}') break;
            if (s_[at] == ',') {
                ++at;
                skip_ws(at);
            }
            keys.push_back(at);
            at = string_end(at);
            skip_ws(at);
            ++at;  // the colon
            at = skip_value(at);
        }
        ++at;
        std::string a, b;
        auto key = [&](std::size_t k, std::string& scratch) { return content(k, string_end(k), scratch); };
        std::stable_sort(keys.begin(), keys.end(), [&](std::size_t x, std::size_t y) { return key(x, a) < key(y, b); });
        out_ += '{';
        bool first = true;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // Of equal keys, the last in the text.
            if (i + 1 < keys.size() && key(keys[i], a) == key(keys[i + 1], b)) continue;
            if (!first) out_ += ',';
            first = false;
            std::size_t k = keys[i], end = string_end(k);
            write_string(k, end);
            out_ += ':';
            std::size_t v = end;
            skip_ws(v);
            ++v;  // the colon
            write_value(v);
        }
        out_ += '}';
    }

    std::string_view s_;
    std::string out_;
};

enum class Token { Null, Bool, NegInt, UInt, Float, String, Object, Array };

const char* found_name(Token t) {
    switch (t) {
        case Token::Null: return "null";
        case Token::Bool: return "a boolean";
        case Token::NegInt: return "a negative integer";
        case Token::UInt: return "an integer";
        case Token::Float: return "a number with a fraction or exponent";
        case Token::String: return "a string";
        case Token::Object: return "an object";
        case Token::Array: return "an array";
    }
    return "a value";
}

const char* expected_name(Kind k) {
    switch (k) {
        case Kind::Text: return "a string";
        case Kind::Integer: return "a signed 64-bit integer";
        case Kind::U32: return "an integer from 0 to 4294967295";
        case Kind::Number: return "a number";
        case Kind::Flag: return "a boolean";
        case Kind::Value:
        case Kind::Raw: return "a JSON value";
        case Kind::Record:
        case Kind::Map: return "an object";
        case Kind::List: return "an array";
    }
    return "a value";
}

// One open container that is being kept.
struct Frame {
    const Shape* shape;  // a Record, List or Map; any_value() for a kept object or array
    bool is_array;
    bool streamed = false;  // elements handed on, not kept
    std::string name;     // for messages: "`messages`"
    json value;
    std::vector<bool> seen;      // Record: listed keys met
    std::set<std::string> keys;  // Map: keys met
    // The member whose value comes next (objects).
    const Shape* member = nullptr;  // nullptr: skipped
    bool member_optional = false;
    std::string member_key;
};

// Where the next value goes and what it must be.
struct Slot {
    const Shape* shape;  // nullptr: skipped unread
    bool optional;
    std::string name;
};

class Reader {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    Reader(Feed& feed, const Shape& root, const Options& options)
        : feed_(feed), root_(root), options_(options) {
        next();
    }

    json& result() { return result_; }
    const std::string& error() const { return error_; }
    // An error of the element handler, passed on as it stands.
    std::optional<Error>& handler_error() { return handler_error_; }

    bool null() { return done(scalar(Token::Null, json(nullptr))); }
    bool boolean(bool v) { return done(scalar(Token::Bool, json(v))); }
    bool number_integer(number_integer_t v) { return done(number(Token::NegInt, json(v))); }
    bool number_unsigned(number_unsigned_t v) { return done(number(Token::UInt, json(v))); }
    bool number_float(number_float_t v, const string_t&) { return done(number(Token::Float, json(v))); }
    bool string(string_t& v) {
        if (feed_.diverted) {
            TextRef ref = *feed_.diverted;
            feed_.diverted.reset();
            return done(scalar(Token::String, to_json(ref)));
        }
        return done(scalar(Token::String, json(std::move(v))));
    }
    bool binary(binary_t&) { return fail("unexpected binary value"); }

    bool start_object(std::size_t) {
        bool ok = open(Token::Object);
        expect_key_ = true;
        next();
        return ok;
    }
    bool start_array(std::size_t) {
        bool ok = open(Token::Array);
        next();
        return ok;
    }
    bool end_object() { return done(close()); }
    bool end_array() { return done(close()); }

    bool key(string_t& k) {
        feed_.diverted.reset();  // a skipped value's key; kept keys are never sent away
        expect_key_ = false;
        bool ok = member(k);
        next();
        return ok;
    }

    bool member(string_t& k) {
        if (skip_depth_ || raw_depth_) return true;
        if (k.size() > options_.key_bytes)
            return fail("a key longer than " + std::to_string(options_.key_bytes) + " bytes");
        Frame& f = stack_.back();
        f.member_optional = false;
        f.member_key = k;
        if (f.shape->kind == Kind::Record) {
            const auto& fields = f.shape->fields;
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (k != fields[i].key) continue;
                if (f.seen[i]) return fail("duplicate field `" + k + "`");
                f.seen[i] = true;
                f.member = fields[i].shape;
                f.member_optional = !fields[i].required;
                return true;
            }
            f.member = f.shape->keep_unlisted ? &any_value() : nullptr;
            return true;
        }
        if (f.shape->kind == Kind::Map) {
            if (!f.keys.insert(k).second) return fail("duplicate key `" + k + "`");
            f.member = f.shape->element;
            return true;
        }
        f.member = &any_value();  // inside a kept value: the last one wins
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const json::exception& ex) {
        if (dynamic_cast<const json::parse_error*>(&ex)) {
            error_ = describe_parse_error(ex);
            if (feed_.hidden_on_line) shift_column(error_, feed_.hidden_on_line);
            return false;
        }
        // A number too large for a double: the library names no position,
        // so it is the one after the number, as for the reader's own errors.
        number_ = true;
        return fail(describe_parse_error(ex));
    }

private:
    // A value has ended at the current level: in an object a key comes next.
    bool done(bool ok) {
        expect_key_ = true;
        next();
        return ok;
    }

    // Tells the feed what the next string literal is for.
    void next() {
        if (raw_depth_) {
            feed_.divert = Divert::No;
        } else if (skip_depth_) {
            feed_.divert = Divert::Yes;
        } else if (!stack_.empty() && !stack_.back().is_array && expect_key_) {
            feed_.divert = Divert::Key;
        } else {
            const Shape* s;
            if (stack_.empty())
                s = &root_;
            else if (stack_.back().is_array)
                s = stack_.back().shape->kind == Kind::List ? stack_.back().shape->element : &any_value();
            else
                s = stack_.back().member;
            feed_.divert = !s || s->kind == Kind::Text ? Divert::Yes : Divert::No;
        }
    }

    Slot slot() const {
        if (stack_.empty()) return {&root_, false, "the document"};
        const Frame& f = stack_.back();
        if (f.is_array) {
            const Shape* e = f.shape->kind == Kind::List ? f.shape->element : &any_value();
            return {e, false, "an element of " + f.name};
        }
        return {f.member, f.member_optional, "`" + f.member_key + "`"};
    }

    // The library has read one character past a number to see where it ends.
    bool number(Token t, json v) {
        number_ = true;
        bool ok = scalar(t, std::move(v));
        number_ = false;
        return ok;
    }

    bool scalar(Token t, json v) {
        // Inside a raw value its text is taken at its end.
        if (skip_depth_ || raw_depth_) return true;
        Slot s = slot();
        if (!s.shape) return true;
        if (t == Token::Null) {
            if (s.optional) return true;  // absent
            if (s.shape->kind == Kind::Value) return attach(std::move(v));
            if (s.shape->kind == Kind::Raw) return attach(json("null"));
            return type_error(s, t);
        }
        switch (s.shape->kind) {
            case Kind::Value: return attach(std::move(v));
            case Kind::Raw: return attach(json(v.dump(-1, ' ', false, json::error_handler_t::replace)));
            case Kind::Text:
                if (t != Token::String) return type_error(s, t);
                return attach(std::move(v));
            case Kind::Flag:
                if (t != Token::Bool) return type_error(s, t);
                return attach(std::move(v));
            case Kind::Number:
                if (t != Token::NegInt && t != Token::UInt && t != Token::Float) return type_error(s, t);
                return attach(json(v.get<double>()));
            case Kind::Integer:
                if (t == Token::NegInt) return attach(std::move(v));
                if (t != Token::UInt) return type_error(s, t);
                if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    return range_error(s, v);
                return attach(json(v.get<std::int64_t>()));
            case Kind::U32:
                if (t == Token::NegInt && v.get<std::int64_t>() == 0) return attach(json(std::uint64_t{0}));  // -0
                if (t == Token::NegInt) return range_error(s, v);
                if (t != Token::UInt) return type_error(s, t);
                if (v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) return range_error(s, v);
                return attach(std::move(v));
            case Kind::Record:
            case Kind::List:
            case Kind::Map: return type_error(s, t);
        }
        return type_error(s, t);
    }

    bool open(Token t) {
        if (skip_depth_) {
            ++skip_depth_;
            return true;
        }
        if (raw_depth_) {
            if (stack_.size() + raw_depth_ + 1 >= options_.refuse_depth) return too_deep();
            ++raw_depth_;
            return true;
        }
        Slot s = slot();
        if (!s.shape) {
            skip_depth_ = 1;
            return true;
        }
        Kind k = s.shape->kind;
        if (k == Kind::Raw) {
            if (stack_.size() + 1 >= options_.refuse_depth) return too_deep();
            // The library has read the bracket and nothing after it; the
            // text is taken as it is read, up to the closing bracket.
            raw_text_.assign(1, t == Token::Object ? '{' : '[');
            feed_.capture = &raw_text_;
            raw_depth_ = 1;
            return true;
        }
        bool ok = t == Token::Object ? (k == Kind::Record || k == Kind::Map || k == Kind::Value)
                                     : (k == Kind::List || k == Kind::Value);
        if (!ok) return type_error(s, t);
        if (stack_.size() + 1 >= options_.refuse_depth) return too_deep();
        if (!count_value()) return false;
        Frame f;
        f.shape = s.shape;
        f.is_array = t == Token::Array;
        f.streamed = k == Kind::List && s.shape->streamed;
        if (f.streamed) ++streaming_;
        f.name = std::move(s.name);
        f.value = f.is_array ? json::array() : json::object();
        if (k == Kind::Record) f.seen.assign(s.shape->fields.size(), false);
        stack_.push_back(std::move(f));
        return true;
    }

    bool close() {
        if (skip_depth_) {
            --skip_depth_;
            return true;
        }
        if (raw_depth_) {
            if (--raw_depth_) return true;
            feed_.capture = nullptr;
            std::string text = SortedText(raw_text_).run();
            raw_text_.clear();
            raw_text_.shrink_to_fit();
            return attach(json(std::move(text)));
        }
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        if (f.streamed) --streaming_;
        if (f.shape->kind == Kind::Record)
            for (std::size_t i = 0; i < f.seen.size(); ++i)
                if (!f.seen[i] && f.shape->fields[i].required)
                    return fail(std::string("missing field `") + f.shape->fields[i].key + "`");
        return attach(std::move(f.value));
    }

    // Containers count when opened, scalars when attached.
    bool count_value() {
        if (streaming_ == 0 || ++kept_ <= options_.element_values) return true;
        return fail("an element holding more than " + std::to_string(options_.element_values) + " values");
    }

    bool attach(json v) {
        if (stack_.empty()) {
            result_ = std::move(v);
            return true;
        }
        Frame& f = stack_.back();
        if (f.streamed) {
            kept_ = 0;
            if (!options_.on_element) return true;
            static const json kNone;
            const json& outer = stack_.size() > 1 ? stack_[stack_.size() - 2].value : kNone;
            auto s = options_.on_element(v, outer);
            if (s) return true;
            handler_error_ = std::move(s).take_error();
            return false;
        }
        if (!v.is_structured() && !count_value()) return false;
        if (f.is_array)
            f.value.push_back(std::move(v));
        else
            f.value[f.member_key] = std::move(v);
        return true;
    }

    bool too_deep() { return fail("nesting " + std::to_string(options_.refuse_depth) + " levels deep"); }

    // "... at line L, column C: ..." with C as it stands in the text.
    static void shift_column(std::string& message, std::size_t by) {
        static constexpr std::string_view kColumn = ", column ";
        auto at = message.find(kColumn);
        if (at == std::string::npos) return;
        at += kColumn.size();
        std::size_t end = at, c = 0;
        while (end < message.size() && message[end] >= '0' && message[end] <= '9') c = c * 10 + static_cast<std::size_t>(message[end++] - '0');
        if (end == at) return;
        message.replace(at, end - at, std::to_string(c + by));
    }

    bool type_error(const Slot& s, Token t) {
        return fail("invalid type for " + s.name + ": " + found_name(t) + ", expected " + expected_name(s.shape->kind));
    }
    bool range_error(const Slot& s, const json& v) {
        return fail("number out of range for " + s.name + ": " + v.dump() + ", expected " +
                    expected_name(s.shape->kind));
    }

    bool fail(const std::string& what) {
        // After the last character the library read; a number is placed
        // before the character that ended it.
        bool before = number_ && feed_.column + feed_.line > 1 &&
                      std::string_view("0123456789+-.eE").find(feed_.last) == std::string_view::npos;
        std::size_t line = before ? feed_.line_before : feed_.line;
        std::size_t column = before ? feed_.column_before : feed_.column;
        error_ = what + " at line " + std::to_string(line) + " column " + std::to_string(column);
        return false;
    }

    Feed& feed_;
    const Shape& root_;
    const Options& options_;
    std::vector<Frame> stack_;
    std::size_t streaming_ = 0;  // streamed lists open
    std::size_t kept_ = 0;       // values of the current streamed element
    std::size_t skip_depth_ = 0;
    std::size_t raw_depth_ = 0;  // levels open inside a raw value
    std::string raw_text_;       // that value's text so far
    bool number_ = false;
    bool expect_key_ = false;  // in an object, before its next key
    json result_;
    std::string error_;
    std::optional<Error> handler_error_;
};

}  // namespace

namespace {
// One shared shape per scalar kind, in the order of Kind.
const Shape& scalar_shape(Kind k) {
    static const Shape shapes[] = {scalar(Kind::Text), scalar(Kind::Integer), scalar(Kind::U32),
                                   scalar(Kind::Number), scalar(Kind::Flag), scalar(Kind::Value),
                                   scalar(Kind::Raw)};
    return shapes[static_cast<int>(k)];
}
}  // namespace

const Shape& text() { return scalar_shape(Kind::Text); }
const Shape& integer() { return scalar_shape(Kind::Integer); }
const Shape& u32() { return scalar_shape(Kind::U32); }
const Shape& number() { return scalar_shape(Kind::Number); }
const Shape& flag() { return scalar_shape(Kind::Flag); }
const Shape& any_value() { return scalar_shape(Kind::Value); }
const Shape& raw_value() { return scalar_shape(Kind::Raw); }

Shape record(std::vector<Field> fields, bool keep_unlisted) {
    Shape s;
    s.kind = Kind::Record;
    s.fields = std::move(fields);
    s.keep_unlisted = keep_unlisted;
    return s;
}

Shape list_of(const Shape& element) {
    Shape s;
    s.kind = Kind::List;
    s.element = &element;
    return s;
}

Shape map_of(const Shape& element) {
    Shape s;
    s.kind = Kind::Map;
    s.element = &element;
    return s;
}

Shape streamed_list_of(const Shape& element) {
    Shape s = list_of(element);
    s.streamed = true;
    return s;
}

namespace {
Result<json> read_feed(Feed& feed, const Shape& shape, const Options& options) {
    Reader reader(feed, shape, options);
    bool ok = json::sax_parse(FeedIt(&feed), FeedIt(), &reader, json::input_format_t::json, true);
    if (feed.failed) return std::move(*feed.failed);
    if (reader.handler_error()) return std::move(*reader.handler_error());
    if (!ok) return err(ErrorCode::InvalidInput, reader.error().empty() ? "invalid JSON" : reader.error());
    return std::move(reader.result());
}
}  // namespace

Result<json> read(std::string_view text, const Shape& shape, const Options& options) {
    Feed feed;
    feed.p = text.data();
    feed.end = text.data() + text.size();
    return read_feed(feed, shape, options);
}

Result<json> read(const Source& source, const Shape& shape, const Options& options) {
    Feed feed;
    feed.source = &source;
    feed.buf.resize(64 * 1024);
    feed.spool = options.spool;
    feed.divert_over = options.divert_over;
    feed.key_bytes = options.key_bytes;
    return read_feed(feed, shape, options);
}

namespace {
constexpr std::uint8_t kRefSubtype = 0x4B;
constexpr std::size_t kRefBytes = 24;
constexpr std::size_t kPiece = 64 * 1024;
std::atomic<std::uint64_t> next_spool_id{1};
}  // namespace

Result<Spool> Spool::open(const std::filesystem::path& dir) {
    auto fd = file_io::open_unnamed(dir);
    if (!fd) return err(ErrorCode::Other, "Failed to create spool file: " + fd.error());
    Spool s;
    s.fd_ = std::move(fd).value();
    s.id_ = next_spool_id++;
    return s;
}

Status Spool::append(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(size_));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return err(ErrorCode::Other, std::string("Failed to write spool file: ") + std::strerror(errno));
        size_ += static_cast<std::uint64_t>(n);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::size_t> Spool::read_at(std::uint64_t at, char* buf, std::size_t n) const {
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd_.get(), buf + got, n - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return err(ErrorCode::Other, std::string("Failed to read spool file: ") + std::strerror(errno));
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return got;
}

json to_json(const TextRef& ref) {
    json::binary_t::container_type bytes(kRefBytes);
    std::memcpy(bytes.data(), &ref.spool, 8);
    std::memcpy(bytes.data() + 8, &ref.offset, 8);
    std::memcpy(bytes.data() + 16, &ref.length, 8);
    return json::binary(std::move(bytes), kRefSubtype);
}

std::optional<TextRef> text_ref(const json& value) {
    if (!value.is_binary()) return std::nullopt;
    const auto& b = value.get_binary();
    if (!b.has_subtype() || b.subtype() != kRefSubtype || b.size() != kRefBytes) return std::nullopt;
    TextRef ref;
    std::memcpy(&ref.spool, b.data(), 8);
    std::memcpy(&ref.offset, b.data() + 8, 8);
    std::memcpy(&ref.length, b.data() + 16, 8);
    return ref;
}

Status read_text(const Spool& spool, const TextRef& ref, const std::function<bool(std::string_view)>& piece) {
    if (ref.spool != spool.id() || ref.offset > spool.size() || ref.length > spool.size() - ref.offset)
        return err(ErrorCode::Other, "A text reference to another spool");
    std::vector<char> raw(kPiece);
    std::string text;
    Unescaper u;
    for (std::uint64_t at = 0; at < ref.length;) {
        auto n = spool.read_at(ref.offset + at, raw.data(),
                               static_cast<std::size_t>(std::min<std::uint64_t>(raw.size(), ref.length - at)));
        if (!n) return std::move(n).take_error();
        if (*n == 0) return err(ErrorCode::Other, "Spool file ended early");
        text.clear();
        for (std::size_t i = 0; i < *n; ++i)
            if (u.feed(static_cast<unsigned char>(raw[i]), &text))
                return err(ErrorCode::Other, "Spool file holds an unchecked text");
        at += *n;
        if (!text.empty() && !piece(text)) return {};
    }
    return {};
}

Result<std::string> text_prefix(const Spool& spool, const TextRef& ref, std::size_t max_bytes) {
    std::string out;
    bool cut = false;
    KORVEL_TRY(read_text(spool, ref, [&](std::string_view s) {
        if (s.size() > max_bytes - out.size()) {
            out.append(s.substr(0, max_bytes - out.size()));
            cut = true;
            return false;
        }
        out.append(s);
        return true;
    }));
    if (cut) {
        // Back to the start of the last whole character.
        std::size_t end = out.size();
        std::size_t start = end;
        while (start > 0 && (static_cast<unsigned char>(out[start - 1]) & 0xC0) == 0x80) --start;
        if (start > 0) {
            unsigned char lead = static_cast<unsigned char>(out[start - 1]);
            std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            if (end - (start - 1) < len) out.resize(start - 1);
        }
    }
    return out;
}

void append_escaped(std::string& out, std::string_view s) {
    static const char* const kHex = "0123456789abcdef";
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
        }
    }
    out.append(s.data() + run, s.size() - run);
}

Status write_quoted(const Spool& spool, const TextRef& ref, const std::function<void(std::string_view)>& out) {
    std::string escaped;
    out("\"");
    KORVEL_TRY(read_text(spool, ref, [&](std::string_view s) {
        escaped.clear();
        append_escaped(escaped, s);
        out(escaped);
        return true;
    }));
    out("\"");
    return {};
}

}  // namespace korvel::strict_record
