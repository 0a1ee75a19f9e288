#include "providers/session_file_facts.hpp"

#include <nlohmann/json.hpp>

#include "providers/catalog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "json/json_util.hpp"

namespace korvel::providers::db_helpers {
namespace {

using database::UtcTime;

// Reads start small, as most lines are (a few pages), and double while one
// holds no line feed, up to kChunk.
constexpr std::size_t kFirstRead = 4 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
// Reads while a line is being skipped: nothing of it is kept.
constexpr std::size_t kSkipChunk = 1024 * 1024;

// The provider's working-directory search rule, from the catalog;
// nullopt: no search for this provider.
std::optional<CwdRule> cwd_rule(const std::string& provider) {
    const ProviderFacts* p = find_provider_facts(provider);
    return p ? p->cwd_rule : std::nullopt;
}

const RecordRule* record_rule(const std::string& provider) {
    const ProviderFacts* p = find_provider_facts(provider);
    return p && p->record_rule ? &*p->record_rule : nullptr;
}

bool ends_at_latest(const std::string& provider) {
    const ProviderFacts* p = find_provider_facts(provider);
    return p && p->latest_end;
}

bool later(const UtcTime& a, const UtcTime& b) { return a.secs != b.secs ? a.secs > b.secs : a.nanos > b.nanos; }

// memmem, not string_view::find: a search by the first letter alone stops
// at every "t" of a long text line.
bool contains(std::string_view text, std::string_view part) {
    return ::memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

// Parses a line only when it can hold the key at all: without the key's
// letters and without escapes, no member of that name can be in it.
bool may_hold(std::string_view line, std::string_view key) { return contains(line, key) || contains(line, "\\u"); }

// Only an object can hold the members searched for, and its text starts
// with "{" and ends with "}": anything else (a line cut short while it is
// being written above all) is not parsed, as the full parse of a long
// broken line costs several times its length.
bool may_be_object(std::string_view line) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!line.empty() && ws(line.front())) line.remove_prefix(1);
    while (!line.empty() && ws(line.back())) line.remove_suffix(1);
    return line.size() >= 2 && line.front() == '{' && line.back() == '}';
}

// A line being gathered. Grown with realloc, which moves a large buffer by
// remapping its pages: a long line is never held twice while it grows.
class GrowingLine {
public:
    GrowingLine() = default;
    GrowingLine(const GrowingLine&) = delete;
    GrowingLine& operator=(const GrowingLine&) = delete;
    ~GrowingLine() { std::free(data_); }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }
    void release() {
        std::free(data_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }
    // False when memory ran out; the line is then not kept.
    bool append(std::string_view seg, std::size_t bound) {
        std::size_t need = size_ + seg.size();
        if (need > capacity_) {
            std::size_t cap = std::min(bound, std::max(need, capacity_ * 2));
            if (cap < need) cap = need;
            auto* grown = static_cast<char*>(std::realloc(data_, cap));
            if (!grown) return false;
            data_ = grown;
            capacity_ = cap;
        }
        std::memcpy(data_ + size_, seg.data(), seg.size());
        size_ = need;
        return true;
    }
    operator std::string_view() const { return {data_ ? data_ : "", size_}; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
};

// Keeps only the members a search needs: a long "payload" is not built when
// only the time is looked for.
json parse_line(std::string_view line, bool time, bool cwd, bool payload) {
    Result<json> v = err("");
    if (time && cwd && payload)
        v = parse_json_members(line, {"timestamp", "cwd", "payload"});
    else if (time && cwd)
        v = parse_json_members(line, {"timestamp", "cwd"});
    else if (cwd && payload)
        v = parse_json_members(line, {"cwd", "payload"});
    else if (cwd)
        v = parse_json_members(line, {"cwd"});
    else
        v = parse_json_members(line, {"timestamp"});
    return v ? std::move(*v) : json(json::value_t::discarded);
}

std::optional<UtcTime> time_of(const json& v) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find("timestamp");
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return parse_rfc3339(it->get_ref<const std::string&>());
}

std::optional<std::string> cwd_of(const json& v, bool payload) {
    if (!v.is_object()) return std::nullopt;
    if (auto it = v.find("cwd"); it != v.end() && it->is_string()) return it->get<std::string>();
    if (payload)
        if (auto p = v.find("payload"); p != v.end() && p->is_object())
            if (auto it = p->find("cwd"); it != p->end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

std::string_view strip_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Whether an object line (without its "\r") is one of the provider's records.
bool is_record(std::string_view line, const RecordRule& rule) {
    const bool any = !rule.session_id && !rule.timestamp && !rule.payload;
    if (!any && !(rule.session_id && may_hold(line, "sessionId")) && !(rule.timestamp && may_hold(line, "timestamp")) &&
        !(rule.payload && may_hold(line, "payload")))
        return false;
    auto v = rule.payload ? parse_json_members(line, {"sessionId", "timestamp", "payload"})
                          : parse_json_members(line, {"sessionId", "timestamp"});
    if (!v || !v->is_object()) return false;
    if (any) return true;
    auto is = [&](const char* key, bool (json::*type)() const noexcept) {
        auto it = v->find(key);
        return it != v->end() && ((*it).*type)();
    };
    return (rule.session_id && is("sessionId", &json::is_string)) || (rule.timestamp && is("timestamp", &json::is_string)) ||
           (rule.payload && is("payload", &json::is_object));
}

std::optional<UtcTime> line_time(std::string_view line) {
    line = strip_cr(line);
    if (!may_be_object(line) || !may_hold(line, "timestamp")) return std::nullopt;
    return time_of(parse_line(line, true, false, false));
}

// JSON text never holds a raw NUL byte, so a line with one is not parsed,
// nor kept.
bool has_nul(std::string_view s) { return std::memchr(s.data(), 0, s.size()) != nullptr; }

// The file's reads, counted against the budget.
class Source {
public:
    Source(int fd, const struct stat& st, const FactsLimits& limits)
        : fd_(fd), limits_(limits), sparse_(static_cast<std::uint64_t>(st.st_blocks) * 512 <
                                            static_cast<std::uint64_t>(st.st_size)) {}

    bool halted() const { return read_ >= limits_.max_read || (limits_.stop && limits_.stop()); }

    // Reads [off, off + n) fully, short only at the end of the file; false
    // with errno set on failure.
    bool read(std::uint64_t off, std::size_t n, std::string& out) {
        out.resize(n);
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(off + got));
            if (r < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (r == 0) break;
            got += static_cast<std::size_t>(r);
        }
        out.resize(got);
        read_ += got;
        return true;
    }

    // Where data starts at or after `off` (a hole before it holds only NUL
    // bytes): `off` itself for a file without holes or a file system that
    // does not tell, `none` when only a hole follows.
    std::uint64_t data_from(std::uint64_t off, std::uint64_t none) const {
        if (!sparse_) return off;
        off_t d = ::lseek(fd_, static_cast<off_t>(off), SEEK_DATA);
        if (d < 0) return errno == ENXIO ? none : off;
        return static_cast<std::uint64_t>(d);
    }

private:
    int fd_;
    const FactsLimits& limits_;
    bool sparse_;
    std::uint64_t read_ = 0;
};

}  // namespace

FactsFromLines::FactsFromLines(const std::string& provider, bool head_gives_end)
    : record_rule_(record_rule(provider)), latest_end_(ends_at_latest(provider)), head_gives_end_(head_gives_end) {
    if (auto rule = cwd_rule(provider)) {
        rule_ = true;
        payload_ = rule->payload;
        cwd_lines_ = rule->max_lines;
    }
}

void FactsFromLines::head_line(std::string_view kept) {
    if (!has_nul(kept) && may_be_object(kept)) {
        std::string_view l = strip_cr(kept);
        const bool has_time = may_hold(l, "timestamp");
        bool look_cwd = want_cwd() && may_hold(l, "cwd");
        bool look_time = !facts_.start && has_time;
        bool look_later = facts_.start && (head_gives_end_ || latest_end_) && has_time;
        if (look_cwd || look_time || look_later) {
            json v = parse_line(l, look_time || look_later, look_cwd, look_cwd && payload_);  // once for all
            if (look_cwd) facts_.cwd = cwd_of(v, payload_);
            if (look_time) {
                facts_.start = time_of(v);
                head_end_ = facts_.start;
            } else if (look_later) {
                if (auto t = time_of(v); t && (!latest_end_ || later(*t, *head_end_))) {
                    head_end_ = t;
                    long_after_head_end_ = 0;
                }
            }
        }
        // A timed line is a record; before one, any line may be.
        if (!facts_.start && record_rule_ && !record_seen_) record_seen_ = is_record(l, *record_rule_);
    }
    ++line_no_;
}

void FactsFromLines::head_passed(std::size_t count, bool over_bound) {
    if (!over_bound) {
        line_no_ += count;
        return;
    }
    // Counted where this reader would have met them: while the head was
    // wanted, or from the start on, for a read from the bottom to pass.
    for (std::size_t i = 0; i < count; ++i) {
        if (wants_head())
            ++facts_.long_lines;
        else if (facts_.start)
            ++long_after_head_end_;
        ++line_no_;
    }
}

void FactsFromLines::tail_line(std::string_view line) {
    if (!wants_tail() || has_nul(line)) return;
    tail_end_ = line_time(line);
}

void FactsFromLines::tail_passed(std::size_t count) {
    if (wants_tail()) tail_long_ += count;
}

SessionFileFacts FactsFromLines::finish(bool has_lines) const {
    SessionFileFacts f = facts_;
    f.has_lines = has_lines;
    if (!f.start) {  // no timestamped line at all, so no end either
        f.no_session = !holds_session();
        return f;
    }
    if (latest_end_) {
        f.end = head_end_;
        return f;
    }
    f.long_lines += tail_long_;
    if (tail_end_) {
        f.end = tail_end_;
    } else {
        f.end = head_end_;
        f.long_lines += long_after_head_end_;
    }
    return f;
}

namespace {

// How a pass over the file ended.
enum class PassEnd { Done, Halted, Failed };

// Forward: lines until the working-directory search is over and the first
// timestamped line is found. A line is kept only while it is within the
// bound and holds no NUL; each byte is looked at once.
class HeadPass {
public:
    HeadPass(const std::string& provider, Source& src, std::size_t max_line)
        : head_(provider, false), src_(src), max_line_(max_line) {}

    // What the head found goes into `facts` unless the reading failed.
    PassEnd run(std::uint64_t size_at_open, SessionFileFacts& facts);
    int error() const { return error_; }
    const FactsFromLines& lines() const { return head_; }
    std::uint64_t read_to() const { return off_; }
    // Where the first timestamped line starts.
    std::uint64_t start_offset() const { return start_off_; }
    // The read buffer, for the backward pass; the line's is freed, as it
    // may hold a long one the backward pass reads again.
    std::string take_buffer() {
        line_.release();
        return std::move(chunk_);
    }

private:
    bool more() const { return head_.wants_head(); }
    void drop() {
        skip_ = true;
        line_.release();
    }
    // Grows the line's buffer no further than the bound.
    void keep(std::string_view seg) {
        if (!line_.append(seg, max_line_)) drop();
    }
    void close_line(std::string_view kept);
    // The lines of one read, the last one's start kept for the next read.
    void split_lines();

    FactsFromLines head_;
    Source& src_;
    const std::size_t max_line_;
    GrowingLine line_;
    std::string chunk_;
    std::uint64_t line_len_ = 0;  // bytes of the current line so far, kept or not
    bool skip_ = false;           // the current line is not kept
    std::uint64_t off_ = 0;       // next byte to read
    std::uint64_t line_off_ = 0;  // file offset of the current line
    std::uint64_t start_off_ = 0;
    int error_ = 0;
};

void HeadPass::close_line(std::string_view kept) {
    if (skip_) {
        head_.head_passed(1, line_len_ > max_line_);
    } else {
        const bool had_start = head_.head().start.has_value();
        head_.head_line(kept);
        if (!had_start && head_.head().start) start_off_ = line_off_;
    }
    line_.clear();
    line_len_ = 0;
    skip_ = false;
}

void HeadPass::split_lines() {
    std::string_view c = chunk_;
    for (std::size_t p = 0; p < c.size() && more();) {
        const void* nl = std::memchr(c.data() + p, '\n', c.size() - p);
        std::size_t e = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - c.data()) : c.size();
        std::string_view seg = c.substr(p, e - p);
        line_len_ += seg.size();
        if (!skip_ && (line_len_ > max_line_ || has_nul(seg))) drop();
        if (!nl) {
            if (!skip_) keep(seg);
            break;
        }
        if (!skip_ && line_.empty()) {
            close_line(seg);  // the whole line is in this chunk: no copy
        } else {
            if (!skip_) keep(seg);
            close_line(line_);
        }
        line_off_ = off_ + e + 1;
        p = e + 1;
    }
}

PassEnd HeadPass::run(std::uint64_t size_at_open, SessionFileFacts& facts) {
    PassEnd end = PassEnd::Done;
    bool has_lines = false;
    bool eof = false;
    std::size_t step = kFirstRead;
    while (more()) {
        if (src_.halted()) {
            end = PassEnd::Halted;
            break;
        }
        // A hole is NUL bytes, part of the line it is in.
        std::uint64_t data = src_.data_from(off_, std::max(off_, size_at_open));
        if (data > off_) {
            has_lines = true;
            line_len_ += data - off_;
            drop();
            off_ = data;
        }
        if (!src_.read(off_, skip_ ? kSkipChunk : step, chunk_)) {
            error_ = errno;
            return PassEnd::Failed;
        }
        step = std::memchr(chunk_.data(), '\n', chunk_.size()) ? kFirstRead : std::min(kChunk, step * 2);
        if (chunk_.empty()) {
            eof = true;
            break;
        }
        has_lines = true;
        split_lines();
        off_ += chunk_.size();
    }
    if (eof && line_len_ > 0 && more()) close_line(line_);  // a last line without a line feed
    facts = head_.head();
    facts.has_lines = has_lines;
    return end;
}

// Backward: from the end of the file down to the start line, which is
// itself timestamped, so the scan never passes it. Lines are not gathered:
// one found whole within the bound is read again at once.
class EndPass {
public:
    EndPass(Source& src, std::size_t max_line, std::string buffer)
        : src_(src), max_line_(max_line), chunk_(std::move(buffer)) {}

    // Sets facts.end (and counts the long lines passed) between `floor`,
    // the start line's offset, and `end`.
    PassEnd run(std::uint64_t end, std::uint64_t floor, SessionFileFacts& facts);
    int error() const { return error_; }

private:
    // The time of the line of line_len_ bytes at `from`, unless it is
    // skipped (`in_chunk` holds it when the last read took it whole);
    // `gone`: the file no longer holds it.
    std::optional<UtcTime> time_of_line(std::uint64_t from, std::string_view in_chunk, bool& gone);

    Source& src_;
    const std::size_t max_line_;
    std::string chunk_, whole_;
    std::uint64_t line_len_ = 0;
    bool skip_ = false;
    int error_ = 0;
};

std::optional<UtcTime> EndPass::time_of_line(std::uint64_t from, std::string_view in_chunk, bool& gone) {
    if (skip_ || line_len_ == 0) return std::nullopt;
    if (in_chunk.size() == line_len_) return line_time(in_chunk);
    if (!src_.read(from, static_cast<std::size_t>(line_len_), whole_)) return std::nullopt;
    if (whole_.size() != line_len_) {
        gone = true;
        return std::nullopt;
    }
    return line_time(whole_);
}

PassEnd EndPass::run(std::uint64_t end, std::uint64_t floor, SessionFileFacts& facts) {
    std::uint64_t pos = end;
    std::size_t step = kFirstRead;
    for (;;) {
        bool gone = false;
        if (pos == floor) {
            if (auto t = time_of_line(floor, {}, gone)) facts.end = t;
            return PassEnd::Done;
        }
        if (src_.halted()) return PassEnd::Halted;
        std::uint64_t from = pos - std::min<std::uint64_t>(skip_ ? kSkipChunk : step, pos - floor);
        if (src_.data_from(from, end) >= pos) {
            // A hole: step over it in growing strides, without reading.
            std::uint64_t stride = pos - from;
            while (from > floor) {
                std::uint64_t wider = pos - std::min<std::uint64_t>(stride * 2, pos - floor);
                if (src_.data_from(wider, end) < pos) break;
                from = wider;
                stride *= 2;
            }
            line_len_ += pos - from;
            skip_ = true;
            pos = from;
            continue;
        }
        if (!src_.read(from, static_cast<std::size_t>(pos - from), chunk_)) {
            error_ = errno;
            return PassEnd::Failed;
        }
        if (chunk_.size() != pos - from) return PassEnd::Done;  // truncated under us: no end this time
        step = ::memrchr(chunk_.data(), '\n', chunk_.size()) ? kFirstRead : std::min(kChunk, step * 2);
        for (std::size_t q = chunk_.size();;) {
            const void* nl = ::memrchr(chunk_.data(), '\n', q);
            std::size_t b = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - chunk_.data()) + 1 : 0;
            std::string_view seg = std::string_view(chunk_).substr(b, q - b);
            line_len_ += seg.size();
            if (!skip_ && (line_len_ > max_line_ || has_nul(seg))) skip_ = true;
            if (!nl) break;
            if (auto t = time_of_line(from + b, seg, gone)) {
                facts.end = t;
                return PassEnd::Done;
            }
            if (gone) return PassEnd::Done;
            if (line_len_ > max_line_) ++facts.long_lines;
            line_len_ = 0;
            skip_ = false;
            q = b - 1;
        }
        pos = from;
    }
}

SessionFileFacts failed_read(int code) {
    SessionFileFacts f;
    f.read_error = errno_text(code);
    return f;
}

}  // namespace

SessionFileFacts read_session_file_facts(const std::string& provider, const std::filesystem::path& path,
                                         const FactsLimits& limits) {
    SessionFileFacts facts;
    // A FIFO here would block the one thread that records every provider's
    // sessions; a device would never end. Regular files only, checked on
    // what was opened.
    auto opened = file_io::open_regular(path);
    if (!opened) {
        facts.read_error = opened.error();
        return facts;
    }
    const int fd = opened->fd.get();
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        facts.read_error = errno_text(errno);
        return facts;
    }
    Source src(fd, st, limits);
    const std::uint64_t size_at_open = static_cast<std::uint64_t>(st.st_size);

    HeadPass head(provider, src, limits.max_line);
    switch (head.run(size_at_open, facts)) {
        case PassEnd::Failed: return failed_read(head.error());
        case PassEnd::Halted: facts.unfinished = true; return facts;
        case PassEnd::Done: break;
    }
    if (!facts.start) {  // no timestamped line at all, so no end either
        facts.no_session = !head.lines().holds_session();
        return facts;
    }
    if (ends_at_latest(provider)) {  // read whole already
        facts.end = head.lines().latest_end();
        return facts;
    }

    EndPass tail(src, limits.max_line, head.take_buffer());
    // The file may have grown while the head was read.
    switch (tail.run(std::max(size_at_open, head.read_to()), head.start_offset(), facts)) {
        case PassEnd::Failed: return failed_read(tail.error());
        case PassEnd::Halted: facts.unfinished = true; return facts;
        case PassEnd::Done: break;
    }
    return facts;
}

}  // namespace korvel::providers::db_helpers
