#include <map>
#include <memory>
#include <string>
#include <utility>

#include "logging.hpp"
#include "providers/catch_up.hpp"
#include "providers/github_copilot/watcher.hpp"
#include "settings.hpp"
#include "util/paths.hpp"

namespace korvel::providers::github_copilot {

// Copilot's recorded file is the snapshot: a document whose size differs
// from the one its snapshot was made from, that changed after its snapshot
// was written (begun again at the same size, say), or whose snapshot the
// store does not hold as it is, goes through the watcher's own processing
// again.
void catch_up_sessions(const ProviderConfig& cfg, catch_up::Pass& pass) {
    const std::atomic<bool>& stop = pass.stop;
    fs::path dir = fs::path(config::expand_tilde(cfg.homeDirectory)) / "history-session-state";
    if (!path_exists(dir)) return;
    auto made_snapshots = SnapshotManager::create(pass.clock);
    if (!made_snapshots) return;
    auto snapshots = std::make_shared<SnapshotManager>(std::move(made_snapshots).value());
    std::map<std::string, std::pair<std::uint64_t, std::string>> made;  // document -> (size, snapshot id)
    {
        auto locked = snapshots->load_metadata_locked();
        if (!locked) return;
        for (auto& [key, entry] : locked->metadata.sessions)
            if (auto active = entry.get_active_snapshot_mut())
                made[key] = {(*active)->last_source_file_size, (*active)->snapshot_id};
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end && !stop.load(); it.increment(ec)) {
        const fs::path& p = it->path();
        struct stat st;
        if (!is_session_file(dir, p) || ::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        auto m = made.find(p.filename().string());
        bool current = false;
        if (m != made.end() && m->second.first == static_cast<std::uint64_t>(st.st_size))
            current = pass.transcript_current(snapshots->get_snapshot_path(m->second.second), catch_up::change_nanos(st));
        if (current) continue;
        // A document is read and parsed whole: a long one waits for the others.
        auto process = [&pass, snapshots, p, cfg] {
            if (pass.stopped()) return;
            auto ev = process_copilot_file(*snapshots, p, cfg);
            if (!ev) {
                watcher_log("github-copilot",
                            ev.code() == ErrorCode::Limit ? logging::Level::Warn : logging::Level::Error,
                            "Failed to process copilot file " + path_text(p) + ": " + ev.error());
                return;
            }
            if (*ev) pass.out("github-copilot", **ev);
        };
        if (pass.quick_size(static_cast<std::uint64_t>(st.st_size)))
            process();
        else
            pass.later.push_back(std::move(process));
    }
}

}  // namespace korvel::providers::github_copilot
