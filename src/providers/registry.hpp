#pragma once
// One entry per provider: everything the rest of the program needs to know
// about it. Adding a provider is its folder, its line in the catalog (what
// the lower layers may know) and one entry here.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "logging.hpp"
#include "providers/catalog.hpp"
#include "session_info.hpp"
#include "settings.hpp"

namespace korvel {
class Clock;
}
namespace korvel::events {
class EventBus;
}
namespace korvel::upload_queue {
class UploadQueue;
}

namespace korvel::providers {

class Watcher;
struct WatcherTexts;
namespace session_scanner {
class ScanLog;
}
namespace catch_up {
struct Pass;
}


using ProjectScan = Result<std::vector<ProjectInfo>> (*)(const std::string& home_directory);
// The watcher's times (session states, quiet periods, stamps) come from `clock`.
using WatcherFactory = Result<std::unique_ptr<Watcher>> (*)(const std::vector<std::string>& projects,
                                                            std::shared_ptr<upload_queue::UploadQueue> queue,
                                                            const events::EventBus& bus,
                                                            std::shared_ptr<const Clock> clock);
// Takes the expanded base path, which exists.
using HistoryScan = Result<std::vector<SessionInfo>> (*)(const std::filesystem::path& base,
                                                          session_scanner::ScanLog& log);

// Hands what was written while the program was not running to the start-up
// catch-up's pass.
using CatchUpLister = void (*)(const ProviderConfig& config, catch_up::Pass& pass);

struct ProviderEntry {
    const ProviderFacts* facts = nullptr;  // id, names, home, working-directory rule
    const char* command_stem = nullptr;  // start_<stem>_watcher, stop_..., get_<stem>_watcher_status
    const WatcherTexts* watcher_texts = nullptr;
    ProjectScan scan = nullptr;             // null: not available yet
    WatcherFactory make_watcher = nullptr;  // null: not available yet
    const char* creation_prefix = nullptr;  // "Failed to create Claude watcher: "
    // The automatic start.
    bool check_home_at_start = false;
    bool projects_are_paths = false;  // the watcher takes project paths (hashes), not names
    const char* scan_failed = nullptr;
    const char* start_failed = nullptr;
    const char* started = nullptr;
    logging::LineConverter convert_log_line = nullptr;  // for log lines that are not our own entries; may be null
    const char* setup_file = nullptr;             // "claude-code.md"
    HistoryScan history_scan = nullptr;           // null: not available yet
    // What the automatic start scans with, when not `scan`: a scan that
    // gives the same projects without work only their order depends on.
    ProjectScan startup_scan = nullptr;
    // The assistant's context file in a project ("CLAUDE.md", any letter
    // case); null: none.
    const char* context_file = nullptr;
    CatchUpLister catch_up = nullptr;  // null: nothing to catch up at start
    // A folder below ~/.korvel the provider keeps files of its own in, rid
    // of stale temporary files at start; null: none.
    const char* own_dir = nullptr;
    // Its rows hold transcripts in ~/.korvel/cache/<id>, made again when gone.
    bool cached_transcripts = false;
};

// In the order of the automatic start.
const std::vector<ProviderEntry>& provider_registry();
const ProviderEntry* find_provider(std::string_view id_text);

// The project scan of one provider; the home directory is passed on unchanged.
Result<std::vector<ProjectInfo>> scan_projects(const std::string& provider_id, const std::string& home_directory);

// The context file names of all providers, each once, in registry order.
std::vector<std::string_view> context_file_names();

// The built-in setup text of one file name, or nothing.
std::optional<std::string> setup_instructions(const std::string& file_name);

}  // namespace korvel::providers
