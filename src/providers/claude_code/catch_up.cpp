#include <string>

#include "providers/catch_up.hpp"
#include "providers/claude_code/watcher.hpp"
#include "settings.hpp"
#include "util/utf8.hpp"

namespace korvel::providers::claude_code {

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
}

}  // namespace korvel::providers::claude_code
