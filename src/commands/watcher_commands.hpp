#pragma once
// Watcher control, project scans, path checks and setup texts.

#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "providers/registry.hpp"

namespace korvel::commands {

// The shared bodies of the start, stop and status commands of one provider.
Result<ojson> start_watcher(const providers::ProviderEntry& provider, const std::vector<std::string>& projects,
                            AppState& state);
void stop_watcher(const std::string& provider_id, AppState& state);
// Every start comes here (start-up, command, settings made good): makes and
// keeps the provider's watcher, and asks the catch-up for what changed
// while none ran.
Status run_watcher(const providers::ProviderEntry& provider, const std::vector<std::string>& projects,
                   AppState& state);
providers::WatcherStatus watcher_status(const std::string& provider_id, AppState& state);

// The start, stop and status commands of every provider in the registry.
std::vector<CommandEntry> watcher_command_entries();

Result<ojson> scan_projects_command(const Args&, CommandContext&);
Result<ojson> check_directory_exists(const Args&, CommandContext&);
Result<ojson> load_setup_instructions_command(const Args&, CommandContext&);

// Starts the watchers of the enabled providers (with `only`, of that one
// provider alone); logs every outcome on the application log, and settings
// that cannot be read on the provider's log, and never fails.
void start_enabled_watchers(AppState& state, const std::string& only = {});

}  // namespace korvel::commands
