#include "providers/github_copilot/scan.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <iostream>

#include "providers/common.hpp"
#include "util/timestamp.hpp"

namespace korvel::providers::github_copilot {
namespace {

SystemTime mtime_of(const struct stat& st) {
    return SystemTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

SessionProject resolve_session_project(const std::vector<TimelineEntry>& timeline) {
    SessionProject out;
    auto cfg = load_copilot_config();
    if (!cfg) {
        out.config_error = cfg.error();
        return out;
    }
    if (cfg->trusted_folders.empty()) return out;
    if (auto m = detect_project_and_cwd_from_timeline(timeline, cfg->trusted_folders)) {
        out.name = std::move(m->project_name);
        out.cwd = std::move(m->cwd);
    }
    return out;
}

Result<std::vector<ProjectInfo>> scan_projects(const std::string& home) {
    auto copilot_home = resolve_home(provider_facts(ProviderId::GithubCopilot), home);
    if (!copilot_home) return err("GitHub Copilot home directory not found. Tried: " + home);

    std::vector<std::string> folders;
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
        SystemTime t = ::stat(expanded.c_str(), &st) == 0 ? mtime_of(st) : now_utc();
        out.push_back(ProjectInfo{std::move(*name), expanded, format_rfc3339(t)});
    }
    if (!out.empty()) return out;

    fs::path dir = *copilot_home / "history-session-state";
    struct stat dst;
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
    out.push_back(ProjectInfo{kDefaultProject, path_text(dir), format_rfc3339(newest.value_or(now_utc()))});
    return out;
}

}  // namespace korvel::providers::github_copilot
