/*
 * Offers the directories below <home>/projects for selection: an entry qualifies when it is a
 * directory with a UTF-8 name, and is paired with its modification time so that the list can be
 * sorted by it.
 */
#include "providers/claude_code/scan.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "providers/common.hpp"

namespace korvel::providers::claude_code {

Result<std::vector<ProjectInfo>> scan_projects(const std::string& home_directory) {
    auto home = resolve_home(provider_facts(ProviderId::ClaudeCode), home_directory);
    if (!home) return err("Claude home directory not found. Tried: " + home_directory);

    fs::path projects = *home / "projects";
    if (!path_exists(projects)) return std::vector<ProjectInfo>{};

    std::error_code ec;
    fs::directory_iterator it(projects, ec), end;
    if (ec) return err("Failed to read projects directory: " + ec.message());
    std::vector<std::pair<SystemTime, ProjectInfo>> found;
    // increment() turns the iterator into the end on an error, so the projects found until then
    // are still returned.
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        struct stat st, own;
        if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        std::string name = p.filename().native();
        if (!is_valid_utf8(name)) continue;
        // stat() above lets a link to a directory qualify; the time used is that of the link
        // itself.
        if (::lstat(p.c_str(), &own) != 0) continue;
        found.emplace_back(system_time_of(own.st_mtim),
                           ProjectInfo{name, path_text(p), format_rfc3339(system_time_of(own.st_mtim))});
    }
    return sort_projects_by_modified(std::move(found));
}

}  // namespace korvel::providers::claude_code
