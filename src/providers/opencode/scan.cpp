/*
 * Finds the storage directory, reads its project records and gives each project a time to sort by.
 * Both public scans run the same function; they differ only in whether the sessions are summarized
 * to find a later time. A project whose worktree is gone, or a session that cannot be read, is
 * left out without failing the scan, while a failure to list the projects fails it.
 */
#include "providers/opencode/scan.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "providers/common.hpp"
#include "providers/opencode/parser.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace korvel::providers::opencode {

namespace {

// XDG_DATA_HOME when it is absolute, else ~/.local/share.
std::optional<fs::path> data_home() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg);
    if (auto home = config::home_dir()) return *home / ".local" / "share";
    return std::nullopt;
}

// Follows symbolic links, so a linked storage directory counts; any stat failure counts as no
// directory.
bool is_dir(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<SystemTime> time_of_millis(const std::optional<std::int64_t>& ms) {
    if (!ms) return std::nullopt;
    auto t = time_from_millis(*ms);
    if (!t) return std::nullopt;
    return SystemTime(std::chrono::seconds(t->secs) + std::chrono::nanoseconds(t->nanos));
}

Result<std::vector<ProjectInfo>> scan(const std::string& home_directory, bool with_sessions) {
    auto storage = find_storage(home_directory);
    // No storage directory is a successful, empty scan, not an error.
    if (!storage) return std::vector<ProjectInfo>{};
    OpenCodeParser parser(*storage);
    auto projects = parser.get_all_projects();
    if (!projects) return err(projects.code(), "Failed to get OpenCode projects: " + projects.error());

    std::vector<std::pair<SystemTime, ProjectInfo>> found;
    for (const auto& project : *projects) {
        struct stat wt;
        // Drops projects whose worktree cannot be reached; the same stat result supplies the
        // fallback time below.
        if (::stat(project.worktree.c_str(), &wt) != 0) continue;
        auto name = last_component(project.worktree);
        if (!name) continue;

        const auto& t = project.time;
        // The first present value decides, even when it cannot be used.
        std::optional<SystemTime> modified =
            time_of_millis(t.updated ? t.updated : t.initialized ? t.initialized : t.created);
        if (with_sessions) {
            auto ids = parser.get_sessions_for_project(project.id);
            // If the sessions cannot be listed, the project keeps the time from its own record.
            if (ids) {
                for (const auto& id : *ids) {
                    auto parsed = parser.summarize_session(id);
                    if (!parsed || !parsed->end_time) continue;
                    SystemTime end(std::chrono::seconds(parsed->end_time->secs) +
                                   std::chrono::nanoseconds(parsed->end_time->nanos));
                    // Keeps the latest time: updated at 10:00 with sessions ending at 09:30 and
                    // 11:15 gives 11:15.
                    if (!modified || end > *modified) modified = end;
                }
            }
        }
        // Reached when neither the record nor a session gave a usable time.
        if (!modified) modified = system_time_of(wt.st_mtim);
        found.emplace_back(*modified, ProjectInfo{std::move(*name), to_valid_utf8(project.worktree),
                                                  format_rfc3339(*modified)});
    }
    return sort_projects_by_modified(std::move(found));
}

}  // namespace

std::vector<fs::path> storage_candidates(const std::string& home_directory) {
    std::vector<fs::path> out;
    auto add = [&](fs::path p) {
        // An empty text would make the storage relative to wherever we run.
        if (p.empty()) return;
        // Compares paths as written, so two spellings of one directory both stay in the list.
        for (const auto& q : out)
            if (q == p) return;
        out.push_back(std::move(p));
    };
    fs::path home = config::expand_tilde(home_directory);
    add(home);
    // For /home/u/.opencode this adds /home/u/.local/share/opencode, the data directory beside it.
    if (home.has_parent_path() && home.filename() == ".opencode")
        add(home.parent_path() / ".local" / "share" / "opencode");
    if (auto user = config::home_dir()) add(*user / ".local" / "share" / "opencode");
    // Without a usable XDG_DATA_HOME this repeats the line above and is dropped. With one, it
    // still ranks after ~/.local/share/opencode.
    if (auto data = data_home()) add(*data / "opencode");
    return out;
}

std::optional<fs::path> find_storage(const std::string& home_directory) {
    // The order of the candidates is their priority: the search stops at the first that has a
    // storage directory, even if that holds no projects.
    for (const auto& c : storage_candidates(home_directory))
        if (is_dir(c / "storage")) return c / "storage";
    return std::nullopt;
}

Result<std::vector<ProjectInfo>> scan_projects(const std::string& home_directory) { return scan(home_directory, true); }

Result<std::vector<ProjectInfo>> list_projects(const std::string& home_directory) { return scan(home_directory, false); }

}  // namespace korvel::providers::opencode
