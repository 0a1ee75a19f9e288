#include "commands/watcher_commands.hpp"
#include "logging.hpp"
#include "providers/common.hpp"
#include "settings.hpp"
#include "upload_queue/queue.hpp"

namespace korvel::commands {

namespace {
constexpr const char* kTarget = "korvel_desktop::commands";

// Settings a crash left unreadable (cut, emptied, zero-filled) stop no
// recording: the file is kept aside, the defaults take its place, and the
// provider's log and status say so until the user saves settings again.
Result<ProviderConfig> set_aside_damaged_settings(const providers::ProviderEntry& p, AppState& state) {
    ProviderConfig defaults;
    defaults.enabled = true;
    defaults.homeDirectory = std::string("~/") + p.facts->default_home;
    auto aside = config::set_aside_provider_config(p.facts->id_text, defaults);
    if (!aside) {
        // Read well after all: the load's error, if any, is that of the second look.
        if (aside.code() == ErrorCode::AlreadyExists) return config::load_provider_config(p.facts->id_text);
        return std::move(aside).take_error();
    }
    const std::string note = aside->why + "; kept as " + path_text(aside->kept) +
                             "; recording with the default settings until settings are saved";
    logging::log_or_report(p.facts->id_text, logging::Level::Warn, "⚠ " + note);
    logging::app_log(logging::Level::Warn, kTarget, "Provider settings unreadable, kept aside; defaults used",
                     {{"provider", p.facts->id_text}, {"kept", path_text(aside->kept)}});
    state.settings_notes->set(p.facts->id_text, note);
    return defaults;
}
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
        if (!cfg) cfg = set_aside_damaged_settings(p, state);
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
