#include "providers/claude_code/history.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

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

Result<SessionInfo> parse_claude_file(const fs::path& file, const std::string& project, ScanLog& log) {
    std::optional<std::string> cwd;
    auto look_for_cwd = [&](std::string_view line) {
        auto v = parse_json_members(line, {"cwd"});
        if (v && v->is_object())
            if (auto it = v->find("cwd"); it != v->end() && it->is_string()) cwd = it->get<std::string>();
        return !cwd;
    };
    auto lines = read_edges_and_facts(file, kProvider, kCwdLines, look_for_cwd, kEdgeChunk, lines::kMaxLineBytes,
                                      log.recorded());
    if (!lines) return err("Failed to read file: " + lines.error());
    if (lines->skipped) log.line("WARN", lines::skipped_lines_text(path_text(file), lines->skipped));
    if (!lines->first) return err("File is empty");

    auto first = parse_entry(*lines->first);
    if (!first) return err("Failed to parse first line: " + first.error());
    auto last = parse_entry(*lines->last);
    if (!last) return err("Failed to parse last line: " + last.error());

    std::optional<std::string> id = first->session_id ? first->session_id : last->session_id;
    if (!id) {
        std::string stem = file.stem().native();
        if (!is_valid_utf8(stem)) return err("Cannot determine session ID");
        id = stem;
    }

    if (cwd)
        log.line("DEBUG", "✓ Extracted CWD from session " + *id + ": Some(" + logging::quoted(*cwd) + ")");
    else
        log.line("DEBUG", "No CWD found in session " + *id + " (file: " + path_text(file) + ")");

    auto timing = timing_of(time_of(first->timestamp), time_of(last->timestamp));
    SessionInfo s;
    s.provider = kProvider;
    s.project_name = project;
    s.session_id = std::move(*id);
    s.file_path = file;
    s.file_name = file_name_text(file);
    s.session_start_time = timing.start;
    s.session_end_time = timing.end;
    s.duration_ms = timing.duration_ms;
    s.file_size = lines->size;
    s.cwd = std::move(cwd);
    s.file_facts = std::move(lines->facts);
    return s;
}

bool is_dir_followed(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::vector<SessionInfo>> scan_claude_sessions(const fs::path& base, ScanLog& log) {
    std::vector<SessionInfo> out;
    const fs::path projects = base / "projects";
    if (!path_exists(projects)) return out;
    auto names = list_directory(projects);
    if (!names) return err(names.code(), "Failed to read Claude projects directory: " + names.error());

    for (const auto& name : *names) {
        const fs::path dir = projects / name;
        if (!is_valid_utf8(name) || !is_dir_followed(dir)) continue;
        auto files = list_directory(dir);
        if (!files) {
            log.line("WARN", "Failed to read directory " + path_text(dir) + ": " + files.error());
            continue;
        }
        for (const auto& file_name : *files) {
            const fs::path file = dir / file_name;
            if (file.extension() != ".jsonl") continue;
            auto s = parse_claude_file(file, name, log);
            if (log.parsed(s, "session", path_text(file))) out.push_back(std::move(*s));
        }
    }
    log.found(out.size(), "Claude Code");
    return out;
}

}  // namespace korvel::providers::claude_code
