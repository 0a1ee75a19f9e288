/*
 * Reads a session file for its working directory and its first and last timestamps, then records
 * the session in the store and ties it to a project. read_session_file_facts scans forward from
 * the top and then backward from the end, so the lines between the points where the two scans stop
 * are not parsed. insert_session_immediately adds git data found through the working directory,
 * inserts the row or updates it when the session already exists, and links the project last. An
 * unreadable file or a failed project step is logged and does not fail the call; a failed insert
 * or update does.
 */
#include "providers/db_helpers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "database/sql_bridge.hpp"
#include "json_util.hpp"
#include "logging.hpp"
#include "project_metadata.hpp"

namespace korvel::providers::db_helpers {
namespace {

using database::UtcTime;

// Size of each forward read and of the first backward read, which then doubles.
constexpr std::size_t kChunk = 64 * 1024;

// The result is dropped, so a log write that reports failure changes nothing for the caller.
void plog(const std::string& name, const char* level, const std::string& message) {
    (void)logging::log_provider_event(name, level, message);
}

// Reads exactly n decimal digits at pos; a string that is too short fails before it is indexed.
// After a failure out may hold a partial value, so it counts only when the result is true.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// Days since 1970-01-01 in the Gregorian calendar. The year is counted from March, which puts the
// leap day at its end. For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, so 4
// * 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Integer division truncates toward zero, so a negative year is shifted first to get the
    // floor; yoe then stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Adding -3 to the unsigned month wraps round to m - 3, so March is month 0 and February month
    // 11.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// How many lines from the top the working-directory search looks at, and
// whether it also looks inside "payload"; nullopt: no search for this provider.
struct CwdRule {
    std::size_t max_lines;
    bool payload;
};
std::optional<CwdRule> cwd_rule(const std::string& provider) {
    if (provider == "claude-code" || provider == "codex") return CwdRule{50, true};
    if (provider == "github-copilot" || provider == "gemini-code") return CwdRule{50, false};
    // No line limit in effect: the search goes on until a directory is found or the file ends.
    if (provider == "opencode") return CwdRule{SIZE_MAX, false};
    return std::nullopt;
}

// Parses a line only when it can hold the key at all: without the key's
// letters and without escapes, no member of that name can be in it.
bool may_hold(std::string_view line, std::string_view key) {
    return line.find(key) != std::string_view::npos || line.find("\\u") != std::string_view::npos;
}

// A line that does not parse becomes a discarded value, which is no object, so time_of and cwd_of
// answer nullopt for it and the scans move on.
json parse_line(std::string_view line) {
    auto v = parse_json_lenient(line);
    return v ? std::move(*v) : json(json::value_t::discarded);
}

// Only a top-level string counts, and one that parse_rfc3339 rejects leaves the line untimed.
std::optional<UtcTime> time_of(const json& v) {
    if (!v.is_object()) return std::nullopt;
    auto it = v.find("timestamp");
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return parse_rfc3339(it->get_ref<const std::string&>());
}

// A top-level string wins; payload is looked at only when that one is missing or not a string.
std::optional<std::string> cwd_of(const json& v, bool payload) {
    if (!v.is_object()) return std::nullopt;
    if (auto it = v.find("cwd"); it != v.end() && it->is_string()) return it->get<std::string>();
    if (payload)
        if (auto p = v.find("payload"); p != v.end() && p->is_object())
            if (auto it = p->find("cwd"); it != p->end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

std::optional<UtcTime> line_time(std::string_view line) {
    if (!may_hold(line, "timestamp")) return std::nullopt;
    return time_of(parse_line(line));
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        // A failed open leaves a negative descriptor here, which must not be closed.
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads [off, off + n) fully; false with errno set on failure.
bool pread_all(int fd, std::uint64_t off, std::size_t n, std::string& out) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
        // pread leaves the descriptor's own offset alone, so the forward and backward scans need
        // no seeking.
        ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(off + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // End of file is not a failure: out is cut to what was read. The forward scan takes an
        // empty result as the end, the backward scan takes a short one as a truncated file.
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return true;
}

std::string_view strip_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::string hms(const UtcTime& t) {
    // The remainder is negative for times before 1970, so a day is added: secs of -1 gives 86399,
    // shown as 23:59:59.
    std::int64_t day_secs = ((t.secs % 86400) + 86400) % 86400;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(day_secs / 3600),
                  static_cast<int>(day_secs / 60 % 60), static_cast<int>(day_secs % 60));
    return buf;
}

// Takes the last real component; a trailing slash yields an empty part, which is skipped. A path
// without one, a path ending in "..", or a name that is not valid UTF-8 gets the fixed name.
std::string file_name_of(const std::filesystem::path& p) {
    std::string last;
    for (const auto& part : p) {
        std::string s = part.string();
        if (!s.empty() && s != "/" && s != ".") last = s;
    }
    if (last.empty() || last == ".." || !is_valid_utf8(last)) return "unknown.jsonl";
    return last;
}

}  // namespace

// The instant is the local time minus the offset. "2024-02-29T12:00:00.5+02:00" is day 19782,
// local second 1709208000, and less 7200 that gives secs 1709200800 with nanos 500000000.
std::optional<UtcTime> parse_rfc3339(std::string_view s) {
    int year, mon, day, hour, min, sec;
    // The length test comes before the separators are indexed; 19 characters cover the date and
    // the time through its seconds.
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
            nanos += static_cast<std::uint32_t>(s[i] - '0') * scale;
            // After nine digits the scale reaches 0, so further digits are accepted but add
            // nothing.
            scale /= 10;
            ++i;
        }
        if (i == start) return std::nullopt;
    }
    // A time without a zone is refused, as its UTC instant cannot be known.
    if (i >= s.size()) return std::nullopt;
    int offset = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        int oh, om;
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
            om > 59)
            return std::nullopt;
        offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;

    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month is checked before it indexes mdays. Second 60 is let through for leap seconds and
    // counts below as second 0 of the next minute.
    if (mon < 1 || mon > 12 || day < 1 || day > mdays[mon - 1] + (mon == 2 && leap ? 1 : 0) || hour > 23 ||
        min > 59 || sec > 60)
        return std::nullopt;
    std::int64_t secs = days_from_civil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 +
                        hour * 3600 + min * 60 + sec - offset;
    return UtcTime{secs, nanos};
}

SessionFileFacts read_session_file_facts(const std::string& provider, const std::filesystem::path& path) {
    SessionFileFacts facts;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        // errno is read while fd is still in scope, before its destructor can call close and
        // change it.
        facts.read_error = errno_text(errno);
        return facts;
    }
    // Starts from empty facts, so a directory or start time found before the failing read is not
    // reported beside the error.
    auto fail = [&](int code) {
        SessionFileFacts f;
        f.read_error = errno_text(code);
        return f;
    };

    const auto rule = cwd_rule(provider);
    // Forward: lines until the working-directory search is over and the
    // first timestamped line is found.
    std::string buf, chunk;
    std::uint64_t file_off = 0;  // bytes read so far
    std::uint64_t buf_off = 0;   // file offset of buf[0]
    // Offset at which the first timestamped line begins; the backward scan ends there.
    std::uint64_t start_off = 0;
    std::size_t line_no = 0;
    bool eof = false;
    for (;;) {
        // The limit counts blank and unparsable lines too. Past it the loop runs on only for a
        // start time.
        bool want_cwd = rule && !facts.cwd && line_no < rule->max_lines;
        if (!want_cwd && facts.start) break;
        std::size_t nl = buf.find('\n');
        // buf holds no complete line yet. A line longer than one chunk gathers here over several
        // reads.
        if (nl == std::string::npos && !eof) {
            if (!pread_all(fd.get(), file_off, kChunk, chunk)) return fail(errno);
            if (chunk.empty()) {
                eof = true;
            } else {
                file_off += chunk.size();
                // Set by the first bytes read, so an empty file leaves it false.
                facts.has_lines = true;
                buf += chunk;
            }
            continue;
        }
        if (nl == std::string::npos && buf.empty()) break;  // end of file, no partial line left
        // The view points into buf, so it must be used up before the erase below. At end of file
        // nl may be npos, and the view then takes an unterminated last line whole.
        std::string_view line = strip_cr(std::string_view(buf).substr(0, nl));
        bool look_cwd = want_cwd && may_hold(line, "cwd");
        bool look_time = !facts.start && may_hold(line, "timestamp");
        if (look_cwd || look_time) {
            json v = parse_line(line);  // once for both searches
            if (look_cwd) facts.cwd = cwd_of(v, rule->payload);
            // The current line begins at buf[0], so buf_off is its place in the file. A time that
            // does not parse leaves the start open for later lines.
            if (look_time && (facts.start = time_of(v))) start_off = buf_off;
        }
        ++line_no;
        std::size_t consumed = nl == std::string::npos ? buf.size() : nl + 1;
        buf.erase(0, consumed);
        buf_off += consumed;
    }
    if (!facts.start) return facts;  // no timestamped line at all, so no end either

    // Backward: from the end of the file down to the start line, which is
    // itself timestamped, so the scan never passes it.
    std::uint64_t end = static_cast<std::uint64_t>(st.st_size);
    if (file_off > end) end = file_off;  // the file grew while we read
    std::string tail;
    std::uint64_t pos = end;
    std::size_t step = kChunk;
    bool trimmed_final_lf = false;
    // tail holds the unsearched bytes from pos upward. Each round either tests the last line in it
    // or puts an earlier piece of the file in front.
    for (;;) {
        std::size_t nl = tail.rfind('\n');
        // The last line is complete once a line feed precedes it or the data reaches start_off, a
        // known line start; until then its beginning may still be unread.
        if (nl != std::string::npos || pos == start_off) {
            std::string_view line = strip_cr(nl == std::string::npos ? std::string_view(tail)
                                                                     : std::string_view(tail).substr(nl + 1));
            if (auto t = line_time(line)) {
                facts.end = t;
                return facts;
            }
            if (nl == std::string::npos) return facts;
            // Cuts the tested line together with the line feed before it, which exposes the line
            // above.
            tail.resize(nl);
            continue;
        }
        // Comparing the distance keeps the unsigned subtraction from going below start_off. With
        // 200000 bytes and start_off 0 the reads begin at 134464, 3392 and 0.
        std::uint64_t from = pos - start_off > step ? pos - step : start_off;
        if (!pread_all(fd.get(), from, static_cast<std::size_t>(pos - from), chunk)) return fail(errno);
        if (chunk.size() != pos - from) return facts;  // truncated under us: no end this time
        if (!trimmed_final_lf) {
            // A final line feed ends the last line; it does not open an empty one.
            trimmed_final_lf = true;
            if (!chunk.empty() && chunk.back() == '\n') chunk.pop_back();
        }
        tail.insert(0, chunk);
        pos = from;
        step *= 2;  // long lines: grow the reads instead of re-copying many small ones
    }
}

Status insert_session_immediately(const std::string& provider, const std::string& project_name,
                                  const std::string& session_id, const std::filesystem::path& file_path,
                                  std::uint64_t file_size, const std::optional<std::string>& file_hash) {
    std::string file_name = file_name_of(file_path);
    SessionFileFacts facts = read_session_file_facts(provider, file_path);

    std::optional<std::string> cwd = facts.cwd;
    if (!facts.read_error && facts.has_lines && !cwd)
        plog("database", "DEBUG", "⚠ No CWD found in session file for provider " + provider);

    std::optional<std::string> branch, commit;
    if (cwd) {
        branch = project_metadata::extract_git_branch(*cwd);
        commit = project_metadata::extract_git_commit_hash(*cwd);
    }

    // Tested before has_lines, which is also false after a read error.
    if (facts.read_error) {
        plog("database", "WARN", "⚠ Failed to read file for timing extraction: " + *facts.read_error);
        plog(provider, "WARN",
             "⚠ Could not extract session timing: " + *facts.read_error + " - will save session without timing data");
    } else if (!facts.has_lines) {
        plog("database", "WARN", "⚠ No lines found in file for timing extraction");
    }
    std::optional<std::int64_t> duration;
    // Set only when both ends are known; the log summary relies on that when it dereferences them.
    if (facts.start && facts.end) duration = database::millis_between(*facts.start, *facts.end);

    database::NewSession row;
    row.provider = provider;
    row.project_name = project_name;
    row.session_id = session_id;
    row.file_name = file_name;
    row.file_path = to_valid_utf8(file_path.string());
    row.file_size = file_size;
    row.file_hash = file_hash;
    row.start = facts.start;
    row.end = facts.end;
    row.duration_ms = duration;
    row.cwd = cwd;
    row.git_branch = branch;
    // A new row takes the one commit seen now as both first and latest; an update passes it once.
    row.first_commit = commit;
    row.latest_commit = commit;

    auto inserted = database::insert_session(row);
    if (inserted) {
        std::string summary = duration ? " | Start: " + hms(*facts.start) + ", End: " + hms(*facts.end) +
                                             ", Duration: " + std::to_string(*duration) + "ms"
                                       : std::string(" | No timing data extracted");
        plog(provider, "INFO", "💾 Session " + session_id + " saved to local database" + summary);
    } else {
        // Only an existing session leads on to the update. Another error is returned and no
        // project is linked.
        if (inserted.code() != ErrorCode::AlreadyExists) return std::move(inserted).take_error();
        plog(provider, "DEBUG", "Session " + session_id + " already exists, updating instead");
        database::SessionUpdate u;
        u.session_id = session_id;
        u.file_size = file_size;
        u.file_hash = file_hash;
        u.start = facts.start;
        u.end = facts.end;
        u.cwd = cwd;
        u.git_branch = branch;
        u.commit = commit;
        if (auto s = database::update_session(u); !s) return s;
        plog(provider, "DEBUG", "↻ Session " + session_id + " updated in database");
    }

    // The row is saved by now, so the failures below are logged and the call still succeeds.
    if (!cwd) return {};
    auto meta = project_metadata::extract_project_metadata(*cwd);
    if (!meta) {
        plog(provider, "DEBUG", "⚠ Could not extract project metadata from " + *cwd + ": " + meta.error());
        return {};
    }
    auto project_id = database::insert_or_get_project(meta->name, meta->github_repo, meta->cwd, meta->project_type);
    if (!project_id) {
        plog(provider, "WARN", "⚠ Failed to insert/get project: " + project_id.error());
        return {};
    }
    if (auto s = database::attach_session_to_project(session_id, *project_id); !s) {
        plog(provider, "WARN", "⚠ Failed to attach session to project: " + s.error());
        return {};
    }
    // The row was inserted with the caller's project name; the name from the metadata replaces it
    // once the link stands.
    if (auto s = database::update_session_project_name(session_id, meta->name); !s)
        plog(provider, "WARN", "⚠ Failed to update session project_name: " + s.error());
    plog(provider, "DEBUG",
         "📁 Session " + session_id + " linked to project " + meta->name + " (" + meta->project_type + ")");
    return {};
}

}  // namespace korvel::providers::db_helpers
