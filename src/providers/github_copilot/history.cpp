/*
 * Builds the history records of Copilot sessions, each describing the session's snapshot and not
 * the document it was made from. The directory scan filters file names and hands each match to the
 * single-file step, which parses the document, resolves its project, finds or makes the snapshot
 * and only then reads times and size from it. The snapshot index is loaded under a lock, changed
 * and saved before the snapshot is read. One document that fails does not end the scan, but a
 * requested stop does.
 */
#include "providers/github_copilot/history.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "providers/common.hpp"
#include "providers/github_copilot/scan.hpp"
#include "util/file_io.hpp"
#include "util/utf8.hpp"

namespace korvel::providers::github_copilot {
using namespace session_scanner;
namespace {

constexpr const char* kProvider = "github-copilot";

// The last dot decides the extension: "session_a.json" passes, "session_a.json.bak" does not.
bool is_session_file_name(const std::string& name) {
    if (!is_valid_utf8(name) || name.rfind("session_", 0) != 0) return false;
    auto dot = name.rfind('.');
    return dot != std::string::npos && name.compare(dot + 1, std::string::npos, "json") == 0;
}

}  // namespace

Result<SessionInfo> parse_copilot_session(const fs::path& path, ScanLog& log) {
    auto text = file_io::read_file(path, file_io::kSessionFileBytes);
    if (!text) return err("Failed to read file: " + text.error());
    if (!is_valid_utf8(*text)) return err("Failed to read file: stream did not contain valid UTF-8");
    auto session = parse_session(*text);
    if (!session) return err("Failed to parse Copilot session JSON: " + session.error());
    // Checked before the snapshot manager is used, so a session without entries leaves no snapshot
    // and no index record behind.
    if (session->timeline.empty()) return err("Session has empty timeline");

    auto project = resolve_session_project(session->timeline);

    auto snapshots = SnapshotManager::create();
    if (!snapshots) return err("Failed to create snapshot manager: " + snapshots.error());
    auto locked = snapshots->load_metadata_locked();
    if (!locked) return err("Failed to load metadata: " + locked.error());
    // A failure below drops `locked`, which closes the index and releases its lock.
    auto id = snapshots->get_or_create_session(locked->metadata, path, session->session_id, session->start_time,
                                               session->timeline, project.cwd);
    if (!id) return err("Failed to create snapshot: " + id.error());
    // The lock moves into the save, so nothing below may read or change the index through `locked`
    // any more.
    if (auto s = snapshots->save_metadata_atomic(locked->metadata, std::move(locked->lock)); !s)
        return err("Failed to save metadata: " + s.error());

    fs::path snapshot = snapshots->get_snapshot_path(*id);
    auto timing = extract_timing_from_jsonl(snapshot, log.stop());
    if (!timing) return std::move(timing).take_error();
    // Skipped lines only cost a warning; the record is still built from the timing that was found.
    if (timing->skipped)
        log.line("WARN", lines::skipped_lines_text(path_text(snapshot), timing->skipped));

    SessionInfo s;
    s.provider = kProvider;
    s.project_name = std::move(project.name);
    // The snapshot's id, not the document's own sessionId, so that id, file name and path all
    // point at the same snapshot.
    s.session_id = *id;
    s.file_name = *id + ".jsonl";
    struct stat st;
    // Has to come before `snapshot` is moved from below. A failed stat gives size 0 instead of
    // losing the record.
    s.file_size = ::stat(snapshot.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    s.file_path = std::move(snapshot);
    s.session_start_time = timing->start;
    s.session_end_time = timing->end;
    s.duration_ms = timing->duration_ms;
    s.cwd = std::move(project.cwd);
    return s;
}

Result<std::vector<SessionInfo>> scan_copilot_sessions(const fs::path& base, ScanLog& log) {
    std::vector<SessionInfo> out;
    const fs::path dir = base / "history-session-state";
    if (!path_exists(dir)) return out;
    auto names = list_directory(dir);
    if (!names) return err(names.code(), "Failed to read Copilot session directory: " + names.error());
    for (const auto& name : *names) {
        if (!is_session_file_name(name)) continue;
        // A stop returns an error and drops the records gathered so far, so a partial list is not
        // taken for a complete one.
        if (log.stopped()) return err(ErrorCode::Unavailable, lines::kStoppedText);
        const fs::path file = dir / name;
        auto s = parse_copilot_session(file, log);
        if (log.parsed(s, "Copilot session", path_text(file))) out.push_back(std::move(*s));
    }
    log.found(out.size(), "GitHub Copilot");
    return out;
}

}  // namespace korvel::providers::github_copilot
