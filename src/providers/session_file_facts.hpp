#pragma once
// What a session file tells about its session, read as little as possible.
//
// Memory is bounded by the line bound, never by the file: a line longer than
// it is skipped (and counted), and so is a line holding a NUL byte (no JSON
// text can), without being held. Holes of sparse files are stepped over
// without reading. The start and end are those of the first and last
// timestamped lines that are within the bound.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "database/session_facts.hpp"
#include "providers/catalog.hpp"

namespace korvel::providers::db_helpers {

SessionFileFacts read_session_file_facts(const std::string& provider, const std::filesystem::path& path,
                                         const FactsLimits& limits = {});

// The same facts taken from lines another reader gives: the history scan
// reads a file's two ends once, for its own record and for these. Given
// the lines the reader above meets, the facts are the ones it finds.
class FactsFromLines {
public:
    // `head_gives_end`: the head's own later times are kept, for a tail
    // that holds none (a reader that goes down to the start needs not).
    explicit FactsFromLines(const std::string& provider, bool head_gives_end = true);

    // From the top, every line in order: its text without the "\n" (a "\r"
    // kept), or `count` lines passed over unread (over the bound, or not
    // text at all). A provider whose end is its latest time is read whole.
    bool wants_head() const { return latest_end_ || want_cwd() || !facts_.start; }
    void head_line(std::string_view line);
    void head_passed(std::size_t count, bool over_bound = true);
    // Then from the bottom of what the head did not take, last line first.
    bool wants_tail() const { return facts_.start && !tail_end_ && !latest_end_; }
    void tail_line(std::string_view line);
    void tail_passed(std::size_t count);

    // The facts of a file of which at least one byte was read (`has_lines`).
    SessionFileFacts finish(bool has_lines) const;
    // What the head found so far (cwd, start, lines over the bound).
    const SessionFileFacts& head() const { return facts_; }
    // Whether a line read so far was one of the provider's records (always
    // so for a provider without a record rule).
    bool holds_session() const { return !record_rule_ || record_seen_ || facts_.start.has_value(); }
    // For a provider whose end is its latest time: that time, of the lines
    // read so far.
    std::optional<database::UtcTime> latest_end() const { return latest_end_ ? head_end_ : std::nullopt; }

private:
    bool want_cwd() const { return rule_ && !facts_.cwd && line_no_ < cwd_lines_; }

    const RecordRule* record_rule_ = nullptr;
    bool record_seen_ = false, latest_end_ = false, rule_ = false, payload_ = false, head_gives_end_ = true;
    std::size_t cwd_lines_ = 0, line_no_ = 0;
    SessionFileFacts facts_;
    // The last time in the head from the start on, and lines over the bound
    // after it that the head did not want: the end, and what a read from the
    // bottom would have passed, when the tail holds no time.
    std::optional<database::UtcTime> head_end_;
    std::size_t long_after_head_end_ = 0;
    std::optional<database::UtcTime> tail_end_;
    std::size_t tail_long_ = 0;
};

}  // namespace korvel::providers::db_helpers
