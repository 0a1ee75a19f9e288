/*
 * Rewrites a JSON text in one settled form, straight from the text into an output string, without
 * building a tree. Values are written by a recursive step that moves a position past what it
 * wrote; an object is first scanned for the places of its keys, the places are sorted, and then
 * its members are written from them. The text must already have been accepted by a JSON parser:
 * running into its end just stops the scan and reports nothing. An instance serves one run, as the
 * result is moved out.
 */
#include "json/sorted_text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

#include "json/json_util.hpp"
#include "json/unescaper.hpp"

namespace korvel::strict_record {

namespace {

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
        // A quote closes the literal only when an even number of backslashes stands before it: in
        // `"a\""` the first inner quote has one and is content, while in `"a\\"` the two pair up
        // and the quote ends the string.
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
        // Counts brackets instead of recursing and runs until the count is back at zero: for
        // `[1,[2]]` it goes 1, 2, 1, 0. A scalar leaves it at zero, so one turn is enough. Strings
        // are jumped over whole, so brackets inside them do not count.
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
        // The view points into the text when there is no backslash and into `scratch` otherwise,
        // so it holds only until `scratch` is used again.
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
        // Nineteen digits are at most 9999999999999999999, below 2^64, and eighteen after a minus
        // sign stay above -2^63, so the library would print such integers unchanged. Longer ones
        // go through it, even if they fit.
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
            // The value is only passed over here; it is read again when its member is written,
            // once the order is known.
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

}  // namespace

std::string sorted_text(std::string_view text) { return SortedText(text).run(); }

}  // namespace korvel::strict_record
