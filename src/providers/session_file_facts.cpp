#include "providers/session_file_facts.hpp"

#include "providers/registry.hpp"
#include "util/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "json_util.hpp"

namespace korvel::providers::db_helpers {
namespace {

using database::UtcTime;

constexpr std::size_t kChunk = 64 * 1024;

// The provider's working-directory search rule, from the registry;
// nullopt: no search for this provider.
std::optional<CwdRule> cwd_rule(const std::string& provider) {
    const ProviderEntry* p = find_provider(provider);
    return p ? p->cwd_rule : std::nullopt;
}

// Parses a line only when it can hold the key at all: without the key's
// letters and without escapes, no member of that name can be in it.
bool may_hold(std::string_view line, std::string_view key) {
    return line.find(key) != std::string_view::npos || line.find("\\u") != std::string_view::npos;
}

json parse_line(std::string_view line) {
    auto v = parse_json_members(line, {"timestamp", "cwd", "payload"});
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

std::optional<UtcTime> line_time(std::string_view line) {
    if (!may_hold(line, "timestamp")) return std::nullopt;
    return time_of(parse_line(line));
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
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
        ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(off + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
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

}  // namespace

SessionFileFacts read_session_file_facts(const std::string& provider, const std::filesystem::path& path) {
    SessionFileFacts facts;
    // A FIFO here would block the one thread that records every provider's
    // sessions; a device would never end. Regular files only, checked on
    // what was opened.
    auto opened = file_io::open_regular(path);
    if (!opened) {
        facts.read_error = opened.error();
        return facts;
    }
    Fd fd(opened->fd.release());
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        facts.read_error = errno_text(errno);
        return facts;
    }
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
    std::uint64_t start_off = 0;
    std::size_t line_no = 0;
    bool eof = false;
    for (;;) {
        bool want_cwd = rule && !facts.cwd && line_no < rule->max_lines;
        if (!want_cwd && facts.start) break;
        std::size_t nl = buf.find('\n');
        if (nl == std::string::npos && !eof) {
            if (!pread_all(fd.get(), file_off, kChunk, chunk)) return fail(errno);
            if (chunk.empty()) {
                eof = true;
            } else {
                file_off += chunk.size();
                facts.has_lines = true;
                buf += chunk;
            }
            continue;
        }
        if (nl == std::string::npos && buf.empty()) break;  // end of file, no partial line left
        std::string_view line = strip_cr(std::string_view(buf).substr(0, nl));
        bool look_cwd = want_cwd && may_hold(line, "cwd");
        bool look_time = !facts.start && may_hold(line, "timestamp");
        if (look_cwd || look_time) {
            json v = parse_line(line);  // once for both searches
            if (look_cwd) facts.cwd = cwd_of(v, rule->payload);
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
    for (;;) {
        std::size_t nl = tail.rfind('\n');
        if (nl != std::string::npos || pos == start_off) {
            std::string_view line = strip_cr(nl == std::string::npos ? std::string_view(tail)
                                                                     : std::string_view(tail).substr(nl + 1));
            if (auto t = line_time(line)) {
                facts.end = t;
                return facts;
            }
            if (nl == std::string::npos) return facts;
            tail.resize(nl);
            continue;
        }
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

}  // namespace korvel::providers::db_helpers
