#include "commands/watcher_commands.hpp"
#include "logging.hpp"
#include "providers/common.hpp"
#include "settings.hpp"
#include "upload_queue/queue.hpp"

namespace korvel::commands {

namespace {
constexpr const char* kTarget = "korvel_desktop::commands";
}  // namespace

void start_enabled_watchers(AppState& state, const std::string& only) {
    using logging::Level;
    if (auto account = config::load_config()) {
        state.upload_queue->set_config(std::move(account).value());
        logging::app_log(Level::Info, kTarget, "Configuration loaded and set for upload queue");
    } else {
        logging::app_log(Level::Error, kTarget, "Failed to load configuration for upload queue");
    }

    for (const auto& p : providers::provider_registry()) {
        if (!only.empty() && only != p.facts->id_text) continue;
        auto cfg = config::load_provider_config(p.facts->id_text);
        if (!cfg) {
            // A good save starts the watcher then (save_provider_config_command).
            logging::log_or_report(p.facts->id_text, Level::Warn, "⚠ Watcher not started: " + cfg.error());
            continue;
        }
        if (!cfg->enabled) continue;
        const std::filesystem::path home = config::expand_tilde(cfg->homeDirectory);
        // A tool installed after us: its watcher waits for its home, which
        // holds no project yet.
        const bool installed_later = !path_exists(home) && providers::awaitable_home(home);
        if (p.check_home_at_start && !installed_later && !path_exists(home)) {
            logging::app_log(Level::Error, kTarget, "Cannot start watcher: directory does not exist",
                             {{"provider", p.facts->id_text}, {"directory", cfg->homeDirectory}});
            continue;
        }
        // Start-up waits only for what the project list needs.
        auto scanned = installed_later ? Result<std::vector<ProjectInfo>>(std::vector<ProjectInfo>{})
                       : p.startup_scan ? p.startup_scan(cfg->homeDirectory)
                                        : providers::scan_projects(p.facts->id_text, cfg->homeDirectory);
        if (!scanned) {
            logging::app_log(Level::Error, kTarget, p.scan_failed, {{"error", scanned.error()}});
            continue;
        }
        std::vector<std::string> projects;
        const bool all = providers::project_selection_of(*cfg) == providers::ProjectSelection::All;
        if (all) {
            for (const auto& info : *scanned) projects.push_back(p.projects_are_paths ? info.path : info.name);
        } else {
            projects = cfg->selectedProjects;
        }
        // Following all projects covers those still to come (a tool that has
        // written nothing yet); an empty selection follows nothing.
        if (projects.empty() && !all) continue;
        if (!p.make_watcher) continue;  // this provider's watcher is not part of the program yet
        if (auto s = run_watcher(p, projects, state); !s) {
            logging::app_log(Level::Error, kTarget, p.start_failed, {{"error", s.error()}});
            continue;
        }
        logging::app_log(Level::Info, kTarget, p.started);
    }
}

}  // namespace korvel::commands
