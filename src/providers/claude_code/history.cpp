#include "providers/claude_code/history.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "logging.hpp"
#include "providers/common.hpp"
#include "util/utf8.hpp"

namespace korvel::providers::claude_code {
using namespace session_scanner;
namespace {

constexpr const char* kProvider = "claude-code";
// The working directory is looked for in this many lines from the top.
constexpr std::size_t kCwdLines = 50;

struct ClaudeLogEntry {
    std::optional<std::string> session_id, timestamp;
};

Result<ClaudeLogEntry> parse_entry(std::string_view line) {
    auto v = parse_json_members(line, {"sessionId", "timestamp"});
    if (!v) return std::move(v).take_error();
    if (!v->is_object())
        return err(ErrorCode::InvalidInput, std::string("invalid type: ") + v->type_name() + ", expected an object");
    ClaudeLogEntry e;
    KORVEL_TRY_ASSIGN(e.session_id, text_member(*v, "sessionId"));
    KORVEL_TRY_ASSIGN(e.timestamp, text_member(*v, "timestamp"));
    return e;
}

std::optional<UtcTime> time_of(const std::optional<std::string>& text) {
    return text ? db_helpers::parse_rfc3339(*text) : std::nullopt;
}

// A file's log lines, kept until the files before it have written theirs.
struct FileLines {
    std::vector<std::pair<const char*, std::string>> lines;
    void line(const char* level, std::string message) { lines.emplace_back(level, std::move(message)); }
};

// The record, from what the file gave (read now, or by the last scan).
SessionInfo claude_record(const fs::path& file, const std::string& project, std::string id,
                          std::optional<UtcTime> start, std::optional<UtcTime> end, std::uint64_t size,
                          std::optional<std::string> cwd, FileLines& log) {
    if (cwd)
        log.line("DEBUG", "✓ Extracted CWD from session " + id + ": Some(" + logging::quoted(*cwd) + ")");
    else
        log.line("DEBUG", "No CWD found in session " + id + " (file: " + path_text(file) + ")");
    auto timing = timing_of(start, end);
    SessionInfo s;
    s.provider = kProvider;
    s.project_name = project;
    s.session_id = std::move(id);
    s.file_path = file;
    s.file_name = file_name_text(file);
    s.session_start_time = timing.start;
    s.session_end_time = timing.end;
    s.duration_ms = timing.duration_ms;
    s.file_size = size;
    s.cwd = std::move(cwd);
    return s;
}

// The file's name, as the watcher takes it and as Claude Code names its
// files: a resumed session's file starts with lines of the session it
// resumed, under that one's "sessionId".
std::optional<std::string> session_id_of(const fs::path& file) {
    std::string id = file.stem().native();
    if (!is_valid_utf8(id)) return std::nullopt;
    return id;
}

// A file that kept its stamp since the last scan read it: the same record
// and lines, from that scan's row.
Result<SessionInfo> from_last_scan(const fs::path& file, const std::string& project, const db_helpers::ScannedFile& row,
                                   FileLines& log) {
    if (row.skipped) log.line("WARN", lines::skipped_lines_text(path_text(file), row.skipped));
    auto id = session_id_of(file);
    if (!id) return err("Cannot determine session ID");
    return claude_record(file, project, std::move(*id), row.start, row.end, row.size, row.cwd, log);
}

Result<SessionInfo> parse_claude_file(const fs::path& file, const std::string& project, const ScanLog& scan,
                                      FileLines& log) {
    std::optional<std::string> cwd;
    auto look_for_cwd = [&](std::string_view line) {
        auto v = parse_json_members(line, {"cwd"});
        if (v && v->is_object())
            if (auto it = v->find("cwd"); it != v->end() && it->is_string()) cwd = it->get<std::string>();
        return !cwd;
    };
    auto lines = read_edges_and_facts(file, kProvider, kCwdLines, look_for_cwd, kEdgeChunk, lines::kMaxLineBytes,
                                      scan.recorded(), scan.stop());
    if (!lines) return err("Failed to read file: " + lines.error());
    if (lines->skipped) log.line("WARN", lines::skipped_lines_text(path_text(file), lines->skipped));
    if (!lines->first) return err("File is empty");

    auto first = parse_entry(*lines->first);
    if (!first) return err("Failed to parse first line: " + first.error());
    auto last = parse_entry(*lines->last);
    if (!last) return err("Failed to parse last line: " + last.error());

    auto id = session_id_of(file);
    if (!id) return err("Cannot determine session ID");

    SessionInfo s = claude_record(file, project, std::move(*id), time_of(first->timestamp), time_of(last->timestamp),
                                  lines->size, std::move(cwd), log);
    s.file_facts = std::move(lines->facts);
    if (auto stamp = settled_stamp(*lines)) {
        stamp->start = s.session_start_time;
        stamp->end = s.session_end_time;
        stamp->cwd = s.cwd;
        stamp->skipped = lines->skipped;
        s.scanned = std::move(stamp);
    }
    return s;
}

bool is_dir_followed(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One step of the scan in listing order: a file to read, or a line to log.
struct Step {
    fs::path file;  // empty for a line
    const std::string* project = nullptr;
    std::string warning;
    // Filled by the readers:
    std::optional<Result<SessionInfo>> read;
    FileLines lines;
};

// Histories run to thousands of files, each a few small reads: a few
// threads of the scan's own read them, and the results keep listing order.
constexpr std::size_t kReaders = 4;
constexpr std::size_t kFilesPerReader = 64;  // fewer files are read by the scan's thread alone

// Only the recorded files and the stop of `scan` are used: they are safe to
// share between the readers.
void read_all(std::vector<Step>& steps, std::size_t files, const ScanLog& scan) {
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_mu;
    auto reader = [&] {
        try {
            for (std::size_t i = next++; i < steps.size() && !scan.stopped(); i = next++) {
                Step& st = steps[i];
                if (st.file.empty()) continue;
                if (const auto* row = scan.unchanged(st.file))
                    st.read.emplace(from_last_scan(st.file, *st.project, *row, st.lines));
                else
                    st.read.emplace(parse_claude_file(st.file, *st.project, scan, st.lines));
            }
        } catch (...) {
            std::lock_guard lk(failure_mu);
            if (!failure) failure = std::current_exception();
            next = steps.size();  // the others stop too
        }
    };
    const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t extra = std::min({kReaders, hw, files / kFilesPerReader + 1}) - 1;
    std::vector<std::thread> threads;
    threads.reserve(extra);
    try {
        for (std::size_t t = 0; t < extra; ++t) threads.emplace_back(reader);
    } catch (const std::system_error&) {
        // No thread to be had: those started and this one read everything.
    }
    reader();
    for (auto& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

Result<std::vector<SessionInfo>> scan_claude_sessions(const fs::path& base, ScanLog& log) {
    std::vector<SessionInfo> out;
    const fs::path projects = base / "projects";
    if (!path_exists(projects)) return out;
    auto names = list_directory(projects);
    if (!names) return err(names.code(), "Failed to read Claude projects directory: " + names.error());

    std::vector<Step> steps;
    std::size_t files = 0;
    for (const auto& name : *names) {
        const fs::path dir = projects / name;
        if (!is_valid_utf8(name) || !is_dir_followed(dir)) continue;
        auto listed = list_directory(dir);
        if (!listed) {
            steps.push_back({{}, nullptr, "Failed to read directory " + path_text(dir) + ": " + listed.error(), {}, {}});
            continue;
        }
        steps.reserve(steps.size() + listed->size());
        for (const auto& file_name : *listed) {
            fs::path file = dir / file_name;
            if (file.extension() != ".jsonl") continue;
            steps.push_back({std::move(file), &name, {}, {}, {}});
            ++files;
        }
    }
    read_all(steps, files, log);
    if (log.stopped()) return err(ErrorCode::Unavailable, lines::kStoppedText);

    out.reserve(files);
    for (auto& st : steps) {
        if (st.file.empty()) {
            log.line("WARN", st.warning);
            continue;
        }
        for (const auto& [level, message] : st.lines.lines) log.line(level, message);
        // The file's name is written only for a failure.
        if (!*st.read) {
            (void)log.parsed(*st.read, "session", path_text(st.file));
            continue;
        }
        out.push_back(std::move(**st.read));
    }
    log.found(out.size(), "Claude Code");
    return out;
}

}  // namespace korvel::providers::claude_code
