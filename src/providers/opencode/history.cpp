/*
 * Turns OpenCode sessions into transcript files in the cache and describes each file in a
 * SessionInfo. The scan lists the projects, then the sessions of each, and hands every id to the
 * converter with one shared parser. A listing that fails ends the scan with its error, while a
 * session that fails to convert is passed to the log and the loop moves on.
 */
#include "providers/opencode/history.hpp"

#include <nlohmann/json.hpp>

#include "providers/common.hpp"
#include "providers/opencode/parser.hpp"
#include "providers/transcript_cache.hpp"

namespace korvel::providers::opencode {
using namespace session_scanner;

namespace {

constexpr const char* kProvider = "opencode";

}  // namespace

Result<SessionInfo> convert_opencode_session(const OpenCodeParser& parser, const std::string& session_id) {
    // The id goes into the transcript's path, so it is checked before the cache directory is
    // prepared or a file written.
    if (!transcript_cache::is_plain_component(session_id))
        return err(ErrorCode::InvalidInput, "Failed to write cached JSONL: Invalid session id for the transcript cache: " +
                                                session_id);
    auto dir = transcript_cache::prepare_directory(kProvider);
    if (!dir) {
        if (dir.code() == ErrorCode::NotFound) return err(ErrorCode::NotFound, "Could not find home directory");
        return err(dir.code(), "Failed to create cache directory: " + dir.error());
    }
    fs::path file = transcript_cache::file_of(*dir, session_id);
    auto parsed = parser.write_session(session_id, file);
    if (!parsed) return err(parsed.code(), "Failed to parse session with OpenCode parser: " + parsed.error());

    SessionInfo s;
    s.provider = kProvider;
    s.project_name = std::move(parsed->project_name);
    s.session_id = std::move(parsed->session_id);
    s.file_path = std::move(file);
    // Built from the id argument, as `file` and the parsed id have been moved from by now.
    s.file_name = session_id + ".jsonl";
    s.session_start_time = parsed->start_time;
    s.session_end_time = parsed->end_time;
    s.duration_ms = parsed->duration_ms;
    // The size of the transcript written, not of the records it was made from.
    s.file_size = parsed->transcript_bytes;
    s.cwd = std::move(parsed->cwd);
    return s;
}

Result<std::vector<SessionInfo>> scan_opencode_sessions(const fs::path& base, ScanLog& log) {
    std::vector<SessionInfo> out;
    const fs::path storage = base / "storage";
    // No storage folder means no sessions, not an error.
    if (!path_exists(storage)) return out;
    // Skipped records are logged the way the scan logs its other lines.
    OpenCodeParser parser(storage, [&log](const std::string& m) { log.line("WARN", m); });
    auto projects = parser.get_all_projects();
    if (!projects) return err(projects.code(), "Failed to get OpenCode projects: " + projects.error());
    for (const auto& project : *projects) {
        auto ids = parser.get_sessions_for_project(project.id);
        if (!ids) return err(ids.code(), "Failed to get sessions for project " + project.id + ": " + ids.error());
        for (const auto& id : *ids) {
            // Asked before each session: a stop drops the records gathered so far, while
            // transcripts already written stay in the cache.
            if (log.stopped()) return err(ErrorCode::Unavailable, lines::kStoppedText);
            auto s = convert_opencode_session(parser, id);
            if (log.parsed(s, "OpenCode session", id)) out.push_back(std::move(s).value());
        }
    }
    log.found(out.size(), "OpenCode");
    return out;
}

}  // namespace korvel::providers::opencode
