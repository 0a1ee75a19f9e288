/*
 * Builds session records from the *.jsonl files below <base>/sessions. scan_codex_sessions() first
 * has find_session_files() collect the whole list of paths, then reads the files one after another
 * with parse_codex_file(). That takes identity and working directory from a file's first line and
 * the end time from its last. A file that cannot be parsed is reported through the ScanLog and
 * left out, while a stop request makes the whole scan fail instead of returning part of the list.
 */
#include "providers/codex/history.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <set>
#include <utility>

#include "providers/common.hpp"
#include "util/paths.hpp"

namespace korvel::providers::codex {
using namespace session_scanner;
namespace {

constexpr const char* kProvider = "codex";

// `has_payload` is kept apart from the two payload texts so that a missing payload and a missing
// id or cwd can be reported as different errors.
struct CodexLogEntry {
    std::optional<std::string> timestamp;
    bool has_payload = false;
    std::optional<std::string> id, cwd;
};

Result<CodexLogEntry> parse_entry(std::string_view line) {
    auto v = parse_json_members(line, {"timestamp", "payload"});
    if (!v) return std::move(v).take_error();
    auto not_object = [](const json& j, const char* what) {
        return err(ErrorCode::InvalidInput, std::string("invalid type: ") + j.type_name() + ", expected " + what);
    };
    if (!v->is_object()) return not_object(*v, "an object");
    CodexLogEntry e;
    KORVEL_TRY_ASSIGN(e.timestamp, text_member(*v, "timestamp"));
    // A null payload counts as absent; any other value that is not an object fails the line.
    if (auto p = v->find("payload"); p != v->end() && !p->is_null()) {
        if (!p->is_object()) return not_object(*p, "an object for `payload`");
        e.has_payload = true;
        KORVEL_TRY_ASSIGN(e.id, text_member(*p, "id"));
        KORVEL_TRY_ASSIGN(e.cwd, text_member(*p, "cwd"));
    }
    return e;
}

std::optional<UtcTime> time_of(const std::optional<std::string>& text) {
    return text ? db_helpers::parse_rfc3339(*text) : std::nullopt;
}

Result<SessionInfo> parse_codex_file(const fs::path& file, ScanLog& log) {
    auto lines =
        read_edges_and_facts(file, kProvider, 0, {}, kEdgeChunk, lines::kMaxLineBytes, log.recorded(), log.stop());
    if (!lines) return err("Failed to read file: " + lines.error());
    if (lines->skipped) log.line("WARN", lines::skipped_lines_text(path_text(file), lines->skipped));
    if (!lines->first) return err("File is empty");
    auto first = parse_entry(*lines->first);
    if (!first) return err("Failed to parse first line: " + first.error());
    // The first line must carry the session's metadata. The last line is needed for its timestamp
    // only, so its payload may be missing.
    if (!first->has_payload) return err("No payload in session metadata");
    if (!first->id) return err("No session ID in payload");
    if (!first->cwd) return err("No cwd in payload");
    auto last = parse_entry(*lines->last);
    if (!last) return err("Failed to parse last line: " + last.error());

    auto timing = timing_of(time_of(first->timestamp), time_of(last->timestamp));
    SessionInfo s;
    s.provider = kProvider;
    // A cwd of "/home/u/app" gives the project "app", and "/" gives "unknown". This must run
    // before cwd is moved into the record below.
    s.project_name = last_component(*first->cwd).value_or("unknown");
    s.session_id = std::move(*first->id);
    s.file_path = file;
    s.file_name = file_name_text(file);
    s.session_start_time = timing.start;
    s.session_end_time = timing.end;
    s.duration_ms = timing.duration_ms;
    s.file_size = lines->size;
    s.cwd = std::move(first->cwd);
    s.file_facts = std::move(lines->facts);
    return s;
}

using DirId = std::pair<dev_t, ino_t>;

// stat() follows links, so a link and its target directory have the same id. The device belongs to
// it because inode numbers are unique only within one file system.
std::optional<DirId> directory_id(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return DirId{st.st_dev, st.st_ino};
}

}  // namespace

Status find_session_files(const fs::path& directory, std::vector<fs::path>& list, ScanLog& log) {
    auto top = list_directory(directory);
    if (!top) return err(top.code(), "Failed to read directory " + path_text(directory) + ": " + top.error());

    // Depth first with an explicit stack: a directory's files come before
    // its later entries, and deep trees cost no call stack.
    struct Frame {
        fs::path dir;
        std::vector<std::string> names;
        std::size_t next = 0;
    };
    // The top directory is entered up front, so a link further down that leads back to it is not
    // followed.
    std::set<DirId> entered;
    if (auto id = directory_id(directory)) entered.insert(*id);
    std::vector<Frame> stack;
    stack.push_back(Frame{directory, std::move(*top)});
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.names.size()) {
            stack.pop_back();
            continue;
        }
        // `next` moves on before any descent, so the search resumes behind the subdirectory once
        // its frame is popped. With names {a, b.jsonl} and a/x.jsonl, the list becomes a/x.jsonl,
        // b.jsonl.
        fs::path entry = f.dir / f.names[f.next++];
        if (auto id = directory_id(entry)) {
            if (!entered.insert(*id).second) continue;  // a link back to a directory already searched
            auto names = list_directory(entry);
            if (!names) {
                log.line("WARN", "Failed to read directory " + path_text(entry) + ": " + names.error());
                continue;
            }
            stack.push_back(Frame{std::move(entry), std::move(*names)});  // f is invalid from here
            continue;
        }
        // Only the name is tested here; a dangling link ending in .jsonl is listed too, and its
        // failure shows when it is read.
        if (entry.extension() == ".jsonl") list.push_back(std::move(entry));
    }
    return {};
}

Result<std::vector<SessionInfo>> scan_codex_sessions(const fs::path& base, ScanLog& log) {
    std::vector<SessionInfo> out;
    const fs::path sessions = base / "sessions";
    // A missing sessions directory means no sessions yet, not an error.
    if (!path_exists(sessions)) return out;
    std::vector<fs::path> files;
    KORVEL_TRY(find_session_files(sessions, files, log));
    for (const auto& file : files) {
        if (log.stopped()) return err(ErrorCode::Unavailable, lines::kStoppedText);
        auto s = parse_codex_file(file, log);
        if (log.parsed(s, "Codex session", path_text(file))) out.push_back(std::move(*s));
    }
    log.found(out.size(), "Codex");
    return out;
}

}  // namespace korvel::providers::codex
