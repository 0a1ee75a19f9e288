#include "providers/session_scanner.hpp"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "logging.hpp"
#include "providers/common.hpp"
#include "util/file_io.hpp"
#include "util/utf8.hpp"

namespace korvel::providers::session_scanner {
namespace {

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

ojson time_json(const std::optional<UtcTime>& t) { return t ? ojson(database::format_rfc3339_z(*t)) : ojson(nullptr); }

std::optional<UtcTime> line_timestamp(std::string_view line) {
    auto v = parse_json_members(line, {"timestamp"});
    if (!v || !v->is_object()) return std::nullopt;
    auto it = v->find("timestamp");
    if (it == v->end() || !it->is_string()) return std::nullopt;
    return db_helpers::parse_rfc3339(it->get_ref<const std::string&>());
}

}  // namespace

ojson to_json(const SessionInfo& s) {
    // Appended in order into room for all twelve: a scan answers with one
    // record per session file.
    ojson::object_t o;
    o.reserve(12);
    o.emplace_back("provider", s.provider);
    o.emplace_back("project_name", s.project_name);
    o.emplace_back("session_id", s.session_id);
    o.emplace_back("file_path", path_text(s.file_path));
    o.emplace_back("file_name", s.file_name);
    o.emplace_back("session_start_time", time_json(s.session_start_time));
    o.emplace_back("session_end_time", time_json(s.session_end_time));
    o.emplace_back("duration_ms", or_null(s.duration_ms));
    o.emplace_back("file_size", s.file_size);
    o.emplace_back("content", or_null(s.content));
    o.emplace_back("cwd", or_null(s.cwd));
    o.emplace_back("project_hash", or_null(s.project_hash));
    return ojson(std::move(o));
}

bool is_blank(std::string_view line) {
    if (line.empty()) return true;
    // Most lines start with "{": no copy for those.
    auto c = static_cast<unsigned char>(line.front());
    bool may_be_space = c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0xC2 || c == 0xE1 || c == 0xE2 || c == 0xE3;
    return may_be_space && trim_unicode(line).empty();
}

std::vector<std::string_view> non_empty_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line;
        if (nl == std::string_view::npos) {
            line = text.substr(pos);
            pos = text.size();
        } else {
            line = text.substr(pos, nl - pos);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            pos = nl + 1;
        }
        if (!is_blank(line)) out.push_back(line);
    }
    return out;
}

Timing timing_of(std::optional<UtcTime> start, std::optional<UtcTime> end) {
    Timing t;
    t.start = start;
    t.end = end;
    if (start && end) t.duration_ms = database::millis_between(*start, *end);
    return t;
}

namespace {

// A line as the whole-text split gives it: "\r" before a line feed dropped.
std::string_view line_text(const lines::Line& l) {
    std::string_view t = l.text;
    if (l.ended && !t.empty() && t.back() == '\r') t.remove_suffix(1);
    return t;
}

}  // namespace

Result<Timing> extract_timing_from_jsonl(const fs::path& path, std::stop_token stop) {
    auto fail = [](ErrorCode code, const std::string& why) { return err(code, "Failed to read snapshot file: " + why); };
    auto f = file_io::open_regular(path);
    if (!f) return fail(f.code(), f.error());
    // A snapshot's lines are its timeline's entries, which are not always in
    // time order: the start is the first line with a time, the end the
    // latest time of any line. One line in memory at a time.
    lines::LineReader fw(f->fd.get(), 0, f->size);
    fw.stop_on(std::move(stop));
    std::optional<UtcTime> start, end;
    for (;;) {
        auto l = fw.next();
        if (!l) return fail(l.code(), l.error());
        if (!*l) break;
        std::string_view line = line_text(**l);
        if (!is_valid_utf8(line)) return fail(ErrorCode::InvalidInput, kNotUtf8);
        if (is_blank(line)) continue;
        auto t = line_timestamp(line);
        if (!t) continue;
        if (!start) start = t;
        if (!end || t->secs > end->secs || (t->secs == end->secs && t->nanos > end->nanos)) end = t;
    }
    Timing t = timing_of(start, end);
    t.skipped = fw.skipped();
    return t;
}

namespace {

// One pass over a file's two ends for the scan's lines and, with `facts`,
// for recording's facts too; the reads go on while either wants more. The
// scan's lines, skipped count and failures are those of a pass for it alone.
Result<EdgeLines> read_edges(const fs::path& path, std::size_t head_lines, const LineVisitor& visit,
                             std::size_t chunk, std::size_t max_line, db_helpers::FactsFromLines* facts,
                             const db_helpers::RecordedFiles* recorded, const std::stop_token& stop) {
    if (chunk == 0) chunk = kEdgeChunk;
    if (stop.stop_requested()) return err(ErrorCode::Unavailable, lines::kStoppedText);
    auto f = file_io::open_regular(path);
    if (!f) return std::move(f).take_error();
    const int fd = f->fd.get();
    EdgeLines out;
    out.size = f->size;
    out.mtime_ns = f->mtime_ns;
    out.dev = f->dev;
    out.ino = f->ino;
    auto not_utf8 = [] { return err(ErrorCode::InvalidInput, kNotUtf8); };
    if (facts && recorded) {
        // Recording leaves such a file alone: its facts would go unused.
        auto it = recorded->find(path.native());
        if (it != recorded->end() && it->second.size == f->size && it->second.mtime_ns == f->mtime_ns) facts = nullptr;
    }

    // Forward: whole lines from the top while the visitor wants more or no
    // non-empty line was seen yet (or the facts want more).
    std::optional<std::string> last_forward;
    // Past what the scan itself reads, lines are only remembered for a tail
    // without a non-empty line: what a read from the bottom would have met
    // after the last non-empty one.
    bool bad_after_last = false;
    std::size_t skipped_after_last = 0;
    bool visiting = head_lines > 0 && visit;
    std::size_t visited = 0;
    lines::LineReader fw(fd, 0, out.size, max_line, chunk);
    fw.stop_on(stop);
    for (;;) {
        const bool scan_wants = visiting || !out.first;
        if (!scan_wants && !(facts && facts->wants_head())) break;
        const std::size_t skipped_before = fw.skipped();
        auto l = fw.next();
        if (!l) {
            if (scan_wants || stop.stop_requested()) return std::move(l).take_error();
            facts = nullptr;  // recording reads the file itself
            break;
        }
        if (const std::size_t passed = fw.skipped() - skipped_before) {
            if (facts) facts->head_passed(passed);
            if (scan_wants)
                out.skipped += passed;
            else
                skipped_after_last += passed;
        }
        if (!*l) break;
        if (facts) facts->head_line((**l).text);
        std::string_view line = line_text(**l);
        if (scan_wants) {
            if (!is_valid_utf8(line)) return not_utf8();
            if (visiting && (!visit(line) || ++visited >= head_lines)) visiting = false;
            if (!is_blank(line)) {
                if (!out.first) out.first = std::string(line);
                last_forward = std::string(line);
            }
        } else if (!is_valid_utf8(line)) {
            bad_after_last = true;
        } else if (!is_blank(line)) {
            last_forward = std::string(line);
            bad_after_last = false;
            skipped_after_last = 0;
        }
    }
    const std::uint64_t head_end = fw.offset();  // a line start, or the end

    // Backward over [head_end, size): the last non-empty line there, if any,
    // is the file's last one; else the forward pass saw it.
    lines::ReverseLineReader bw(fd, head_end, out.size, max_line, chunk);
    bw.stop_on(stop);
    for (bool scan_wants = true; scan_wants || (facts && facts->wants_tail());) {
        const std::size_t skipped_before = bw.skipped();
        auto l = bw.next();
        if (!l) {
            if (scan_wants || stop.stop_requested()) return std::move(l).take_error();
            facts = nullptr;
            break;
        }
        if (const std::size_t passed = bw.skipped() - skipped_before) {
            if (facts) facts->tail_passed(passed);
            if (scan_wants) out.skipped += passed;
        }
        if (!*l) break;
        if (facts) facts->tail_line((**l).text);
        if (!scan_wants) continue;
        std::string_view line = line_text(**l);
        if (!is_valid_utf8(line)) return not_utf8();
        if (!is_blank(line)) {
            out.last = std::string(line);
            scan_wants = false;
        }
    }
    if (!out.last) {
        if (bad_after_last) return not_utf8();
        out.last = std::move(last_forward);
        out.skipped += skipped_after_last;
    }
    if (facts) out.facts = db_helpers::HandedFacts{facts->finish(out.size > 0), out.size, f->mtime_ns};
    return out;
}

}  // namespace

Result<EdgeLines> read_edge_lines(const fs::path& path, std::size_t head_lines, const LineVisitor& visit,
                                  std::size_t chunk, std::size_t max_line, std::stop_token stop) {
    return read_edges(path, head_lines, visit, chunk, max_line, nullptr, nullptr, stop);
}

Result<EdgeLines> read_edges_and_facts(const fs::path& path, const std::string& provider, std::size_t head_lines,
                                       const LineVisitor& visit, std::size_t chunk, std::size_t max_line,
                                       const db_helpers::RecordedFiles* recorded, std::stop_token stop) {
    db_helpers::FactsFromLines facts(provider);
    return read_edges(path, head_lines, visit, chunk, max_line, &facts, recorded, stop);
}

std::optional<db_helpers::ScannedFile> settled_stamp(const EdgeLines& read) {
    // File systems stamp times in ticks (up to 2 s on some): a file written
    // this recently may be written again without its stamp moving.
    constexpr std::int64_t kSettledNs = 2'000'000'000;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    if (read.mtime_ns > now - kSettledNs) return std::nullopt;
    db_helpers::ScannedFile f;
    f.size = read.size;
    f.mtime_ns = read.mtime_ns;
    f.dev = read.dev;
    f.ino = read.ino;
    return f;
}

ScanLog::ScanLog(std::string provider, const db_helpers::RecordedFiles* recorded, std::stop_token stop,
                 const db_helpers::ScannedFiles* scanned)
    : provider_(std::move(provider)),
      recorded_(recorded),
      stop_(std::move(stop)),
      scanned_(scanned),
      batch_(std::make_unique<logging::LogBatch>()) {}

const db_helpers::ScannedFile* ScanLog::unchanged(const fs::path& file) const {
    if (!scanned_ || scanned_->empty()) return nullptr;
    auto it = scanned_->find(file.native());
    if (it == scanned_->end()) return nullptr;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    const auto& f = it->second;
    const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (static_cast<std::uint64_t>(st.st_size) != f.size || mtime != f.mtime_ns ||
        static_cast<std::uint64_t>(st.st_dev) != f.dev || static_cast<std::uint64_t>(st.st_ino) != f.ino)
        return nullptr;
    return &f;
}

ScanLog::~ScanLog() = default;  // the batch writes what it still holds

void ScanLog::line(const char* level, const std::string& message) {
    batch_->add(provider_, level, message);
    if (batch_->size() >= 512) batch_->flush();  // bounded, however long the history
}

bool ScanLog::parsed(const Result<SessionInfo>& s, const std::string& what, const std::string& where) {
    if (s) return true;
    line("WARN", "Failed to parse " + what + " " + where + ": " + s.error());
    return false;
}

void ScanLog::found(std::size_t n, const std::string& what) {
    line("INFO", "📊 Found " + std::to_string(n) + " " + what + " sessions");
}

Result<std::vector<std::string>> list_directory(const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return errno_error(errno);
    std::vector<std::string> names;
    // An entry that cannot be read ends the listing there; what came before stays.
    while (struct dirent* ent = ::readdir(d)) {
        std::string_view n = ent->d_name;
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    ::closedir(d);
    return names;
}

std::string file_name_text(const fs::path& p) {
    std::string name = p.filename().native();
    return is_valid_utf8(name) ? name : "unknown.jsonl";
}

Result<std::optional<std::string>> text_member(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string())
        return err(ErrorCode::InvalidInput, std::string("invalid type: ") + it->type_name() + ", expected a string for `" +
                                                key + "`");
    return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace korvel::providers::session_scanner
