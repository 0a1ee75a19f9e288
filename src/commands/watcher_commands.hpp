#pragma once
// Watcher control, project scans, path checks and setup texts.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"

namespace korvel::commands {

// Builds one provider's running watcher from a project list.
using WatcherFactory = std::function<Result<std::unique_ptr<providers::Watcher>>(
    const std::vector<std::string>& projects, std::shared_ptr<upload_queue::UploadQueue> queue,
    const events::EventBus& bus)>;

struct WatcherCommandTexts {
    const char* provider_id;
    const char* product;          // in "Please install <product> or configure a valid directory."
    const char* creation_prefix;  // "Failed to create Claude watcher: "
};

// The shared bodies of the start, stop and status commands of one provider.
Result<ojson> start_watcher(const WatcherCommandTexts& texts, const WatcherFactory& make,
                            const std::vector<std::string>& projects, AppState& state);
void stop_watcher(const std::string& provider_id, AppState& state);
providers::WatcherStatus watcher_status(const std::string& provider_id, AppState& state);

Result<ojson> start_claude_watcher(const Args&, CommandContext&);
Result<ojson> stop_claude_watcher(const Args&, CommandContext&);
Result<ojson> get_claude_watcher_status(const Args&, CommandContext&);
Result<ojson> start_codex_watcher(const Args&, CommandContext&);
Result<ojson> stop_codex_watcher(const Args&, CommandContext&);
Result<ojson> get_codex_watcher_status(const Args&, CommandContext&);

Result<ojson> scan_projects_command(const Args&, CommandContext&);
Result<ojson> check_directory_exists(const Args&, CommandContext&);
Result<ojson> load_setup_instructions_command(const Args&, CommandContext&);

// The built-in setup text of one file name, or nothing.
std::optional<std::string> setup_instructions(const std::string& file_name);

// Starts the watchers of the enabled providers; logs every outcome on the
// application log and never fails.
void start_enabled_watchers(AppState& state);

}  // namespace korvel::commands
