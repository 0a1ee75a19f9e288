#include <mutex>

#include "commands/copilot_commands.hpp"
#include "commands/watcher_commands.hpp"
#include "settings.hpp"
#include "logging.hpp"
#include "providers/claude.hpp"
#include "providers/claude_watcher.hpp"
#include "providers/codex_watcher.hpp"

namespace korvel::commands {

namespace {

constexpr const char* kTarget = "korvel_desktop::commands";

template <class W>
Result<std::unique_ptr<providers::Watcher>> wrap(Result<std::unique_ptr<W>> w) {
    if (!w) return std::move(w).take_error();
    return std::unique_ptr<providers::Watcher>(std::move(w).value());
}

struct AutoStart {
    const char* provider_id;
    bool test_home;
    bool use_path;  // the watcher takes project paths (hashes), not names
    const char* scan_failed;
    const char* start_failed;
    const char* started;
    WatcherFactory make;  // empty until the provider's watcher exists
};

const std::vector<AutoStart>& providers_in_order() {
    static const std::vector<AutoStart> table = {
        {"claude-code", true, false, "Failed to scan Claude Code projects", "Failed to start Claude Code watcher",
         "Claude Code watcher started automatically",
         [](const std::vector<std::string>& p, std::shared_ptr<upload_queue::UploadQueue> q,
            const events::EventBus& b) { return wrap(providers::claude_watcher::ClaudeWatcher::create(p, q, b)); }},
        {"opencode", true, false, "Failed to scan OpenCode projects", "Failed to start OpenCode watcher",
         "OpenCode watcher started automatically", {}},
        {"codex", false, false, "Failed to scan Codex projects", "Failed to start Codex watcher",
         "Codex watcher started automatically",
         [](const std::vector<std::string>& p, std::shared_ptr<upload_queue::UploadQueue> q,
            const events::EventBus& b) { return wrap(providers::codex_watcher::CodexWatcher::create(p, q, b)); }},
        {"github-copilot", false, false, "Failed to scan GitHub Copilot projects",
         "Failed to start GitHub Copilot watcher", "GitHub Copilot watcher started automatically", make_copilot_watcher},
        {"gemini-code", false, true, "Failed to scan Gemini Code projects", "Failed to start Gemini Code watcher",
         "Gemini Code watcher started automatically", {}},
    };
    return table;
}

}  // namespace

void start_enabled_watchers(AppState& state) {
    using logging::Level;
    if (auto account = config::load_config()) {
        state.upload_queue->set_config(std::move(account).value());
        logging::app_log(Level::Info, kTarget, "Configuration loaded and set for upload queue");
    } else {
        logging::app_log(Level::Error, kTarget, "Failed to load configuration for upload queue");
    }

    for (const auto& p : providers_in_order()) {
        auto cfg = config::load_provider_config(p.provider_id);
        if (!cfg || !cfg->enabled) continue;
        if (p.test_home && !providers::path_exists(config::expand_tilde(cfg->homeDirectory))) {
            logging::app_log(Level::Error, kTarget, "Cannot start watcher: directory does not exist",
                             {{"provider", p.provider_id}, {"directory", cfg->homeDirectory}});
            continue;
        }
        auto scanned = providers::scan_projects(p.provider_id, cfg->homeDirectory);
        if (!scanned) {
            logging::app_log(Level::Error, kTarget, p.scan_failed, {{"error", scanned.error()}});
            continue;
        }
        std::vector<std::string> projects;
        if (cfg->projectSelection == "ALL") {
            for (const auto& info : *scanned) projects.push_back(p.use_path ? info.path : info.name);
        } else {
            projects = cfg->selectedProjects;
        }
        if (projects.empty()) continue;
        if (!p.make) continue;  // this provider's watcher is not part of the program yet
        auto watcher = p.make(projects, state.upload_queue, state.event_bus);
        if (!watcher) {
            logging::app_log(Level::Error, kTarget, p.start_failed, {{"error", watcher.error()}});
            continue;
        }
        auto lk = state.watchers->replace(p.provider_id, std::move(watcher).value());
        logging::app_log(Level::Info, kTarget, p.started);
    }
}

}  // namespace korvel::commands
