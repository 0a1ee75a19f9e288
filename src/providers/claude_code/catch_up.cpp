#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <string>

#include "providers/catch_up.hpp"
#include "providers/claude_code/watcher.hpp"
#include "database/sessions.hpp"
#include "settings.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace korvel::providers::claude_code {

namespace {

// Rows whose file is no longer where they say, looked for by the file's
// name (the session id) in every project folder: a file moved out of a
// selection, or a selected folder renamed, is followed there (its row
// takes the new path and project) rather than left on a gone path. One
// found nowhere stays as the row of a deleted file does.
void follow_moved_out(const fs::path& projects, catch_up::Pass& pass) {
    if (!pass.stored) return;
    std::map<std::string, std::string> gone;  // file name -> stored path
    for (const auto& [stored, _] : *pass.stored) {
        const fs::path p(stored);
        auto below = components_below(projects, p);
        if (!below || below->size() != 2) continue;
        struct stat st;
        if (::lstat(p.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) continue;
        gone.emplace(p.filename().native(), stored);
    }
    if (gone.empty()) return;
    std::error_code ec;
    fs::directory_iterator it(projects, ec), end;
    for (; !ec && it != end && !pass.stopped() && !gone.empty(); it.increment(ec)) {
        if (!it->is_directory(ec)) continue;
        for (auto g = gone.begin(); g != gone.end();) {
            const fs::path there = it->path() / g->first;
            auto ev = ClaudeWatcher::resolve_path(projects, there, true);
            if (!ev) {
                ++g;
                continue;
            }
            pass.out("claude-code", *ev);
            g = gone.erase(g);
        }
    }
}

}  // namespace

void catch_up_sessions(const ProviderConfig& cfg, catch_up::Pass& pass) {
    const std::atomic<bool>& stop = pass.stop;
    fs::path projects = fs::path(config::expand_tilde(cfg.homeDirectory)) / "projects";
    ProjectFilter filter(cfg);
    std::error_code ec;
    fs::directory_iterator it(projects, ec), end;
    for (; !ec && it != end && !stop.load(); it.increment(ec)) {
        std::string name = it->path().filename().native();
        if (!is_valid_utf8(name) || !filter.allows(name) || !it->is_directory(ec)) continue;
        catch_up::each_file(it->path(), stop, [&](const fs::path& p, const struct stat& st) {
            if (!pass.changed(p, st)) return;
            if (auto ev = ClaudeWatcher::resolve_path(projects, p, true)) pass.out("claude-code", *ev);
        });
    }
    if (!filter.all() && !stop.load()) follow_moved_out(projects, pass);
}

}  // namespace korvel::providers::claude_code
