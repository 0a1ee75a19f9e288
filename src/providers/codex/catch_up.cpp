/*
 * Walks the Codex sessions tree for the catch-up and publishes the changed files that
 * resolve_session_file() accepts under the project filter.
 */
#include "providers/catch_up.hpp"
#include "providers/codex/watcher.hpp"
#include "settings.hpp"

namespace korvel::providers::codex {

void catch_up_sessions(const ProviderConfig& cfg, catch_up::Pass& pass) {
    fs::path sessions = fs::path(config::expand_tilde(cfg.homeDirectory)) / "sessions";
    ProjectFilter filter(cfg);
    catch_up::each_file(sessions, pass.stop, [&](const fs::path& p, const struct stat& st) {
        // Asked first, so an unchanged file is not resolved at all.
        if (!pass.changed(p, st)) return;
        if (auto ev = resolve_session_file(sessions, filter, p)) pass.out("codex", *ev);
    });
}

}  // namespace korvel::providers::codex
