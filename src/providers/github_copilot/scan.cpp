/*
 * Works out which project a session belongs to and which projects can be offered for selection.
 * ProjectResolver loads the trusted folders once, then takes timeline entries in order until one
 * names a path inside such a folder; resolve_session_project feeds it a whole timeline.
 * scan_projects lists the trusted folders themselves and turns to the session directory only when
 * they yield no project.
 */
#include "providers/github_copilot/scan.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <iostream>

#include "providers/common.hpp"
#include "util/timestamp.hpp"

namespace korvel::providers::github_copilot {
namespace {

// Keeps the nanoseconds, so two files changed within the same second still compare in order.
SystemTime mtime_of(const struct stat& st) {
    return SystemTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

ProjectResolver::ProjectResolver() {
    auto cfg = load_copilot_config();
    if (!cfg)
        out_.config_error = cfg.error();
    else
        folders_ = std::move(cfg->trusted_folders);
}

void ProjectResolver::look(const TimelineEntry& entry) {
    // The first match is final: later entries return here at once, and without trusted folders no
    // entry is examined.
    if (found_ || folders_.empty()) return;
    if (auto m = detect_project_and_cwd_from_entry(entry, folders_)) {
        out_.name = std::move(m->project_name);
        out_.cwd = std::move(m->cwd);
        found_ = true;
    }
}

SessionProject resolve_session_project(const std::vector<TimelineEntry>& timeline) {
    ProjectResolver r;
    for (const auto& e : timeline) r.look(e);
    return r.project();
}

Result<std::vector<ProjectInfo>> scan_projects(const std::string& home) {
    auto copilot_home = resolve_home(provider_facts(ProviderId::GithubCopilot), home);
    if (!copilot_home) return err("GitHub Copilot home directory not found. Tried: " + home);

    std::vector<std::string> folders;
    // A configuration that fails to load costs only a warning; the scan goes on with no folders
    // and reaches the session directory below.
    if (auto cfg = load_copilot_config())
        folders = std::move(cfg->trusted_folders);
    else
        std::cerr << "Warning: Failed to load copilot config: " << cfg.error() << "\n";

    std::vector<ProjectInfo> out;
    for (const auto& folder : folders) {
        std::string expanded = config::expand_tilde(folder);
        auto name = folder_name(expanded);
        if (!name) continue;
        struct stat st;
        // A folder that cannot be examined is still listed, with the present time as its last
        // change.
        SystemTime t = ::stat(expanded.c_str(), &st) == 0 ? mtime_of(st) : now_utc();
        out.push_back(ProjectInfo{std::move(*name), expanded, format_rfc3339(t)});
    }
    if (!out.empty()) return out;

    fs::path dir = *copilot_home / "history-session-state";
    struct stat dst;
    // With no session directory either, the result is an empty list and not an error.
    if (::stat(dir.c_str(), &dst) != 0) return out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return err("Failed to read session directory: " + errno_text(errno));
    std::optional<SystemTime> newest;
    while (struct dirent* ent = ::readdir(d)) {
        std::string_view n = ent->d_name;
        if (n == "." || n == "..") continue;
        struct stat st;
        if (::lstat((dir / ent->d_name).c_str(), &st) != 0) continue;
        SystemTime t = mtime_of(st);
        if (!newest || t > *newest) newest = t;
    }
    ::closedir(d);
    // An empty directory has no newest entry, so the present time stands in.
    out.push_back(ProjectInfo{kDefaultProject, path_text(dir), format_rfc3339(newest.value_or(now_utc()))});
    return out;
}

}  // namespace korvel::providers::github_copilot
