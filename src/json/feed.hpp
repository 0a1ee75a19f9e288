#pragma once
// The text of a strict read as the JSON library takes it, one character at
// a time through an input iterator: from memory or in pieces from a source,
// with the place of the last character kept for errors, and long string
// literals sent to a spool before the library sees them. The reader's own:
// only strict_record.cpp includes it.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "json/spool.hpp"
#include "json/strict_record.hpp"
#include "json/unescaper.hpp"

namespace korvel::strict_record {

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

}  // namespace korvel::strict_record
