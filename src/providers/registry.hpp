#pragma once
// One entry per provider: everything the rest of the program needs to know
// about it. Adding a provider is its folder plus one entry here.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "settings.hpp"

namespace korvel::events {
class EventBus;
}
namespace korvel::upload_queue {
class UploadQueue;
}
namespace korvel::logging {
struct LogEntry;
}

namespace korvel::providers {

class Watcher;
struct WatcherTexts;
namespace session_scanner {
struct SessionInfo;
class ScanLog;
}

enum class ProviderId { ClaudeCode, OpenCode, Codex, GithubCopilot, GeminiCode };

// How far the working-directory search of a session file looks: this many
// lines from the top, and whether inside "payload" too.
struct CwdRule {
    std::size_t max_lines;
    bool payload;
};

using ProjectScan = Result<std::vector<ProjectInfo>> (*)(const std::string& home_directory);
using WatcherFactory = Result<std::unique_ptr<Watcher>> (*)(const std::vector<std::string>& projects,
                                                            std::shared_ptr<upload_queue::UploadQueue> queue,
                                                            const events::EventBus& bus);
using LogLineConverter = std::optional<logging::LogEntry> (*)(std::string_view line);
// Takes the expanded base path, which exists.
using HistoryScan = Result<std::vector<session_scanner::SessionInfo>> (*)(const std::filesystem::path& base,
                                                                          session_scanner::ScanLog& log);

struct ProviderEntry {
    ProviderId id;
    const char* id_text;       // "claude-code"
    const char* display_name;  // "Claude Code"
    const char* command_stem;  // start_<stem>_watcher, stop_..., get_<stem>_watcher_status
    const char* default_home;  // below the user's home: ".claude"
    const WatcherTexts* watcher_texts;
    ProjectScan scan;             // null: not available yet
    WatcherFactory make_watcher;  // null: not available yet
    const char* creation_prefix;  // "Failed to create Claude watcher: "
    // The automatic start.
    bool check_home_at_start;
    bool projects_are_paths;  // the watcher takes project paths (hashes), not names
    const char* scan_failed;
    const char* start_failed;
    const char* started;
    std::optional<CwdRule> cwd_rule;
    LogLineConverter convert_log_line;  // for log lines that are not our own entries; may be null
    const char* setup_file;             // "claude-code.md"
    HistoryScan history_scan;           // null: not available yet
    // What the automatic start scans with, when not `scan`: a scan that
    // gives the same projects without work only their order depends on.
    ProjectScan startup_scan;
};

// In the order of the automatic start.
const std::vector<ProviderEntry>& provider_registry();
const ProviderEntry* find_provider(std::string_view id_text);
const ProviderEntry& provider(ProviderId id);

// The provider's default home below the current user's home.
std::optional<std::filesystem::path> default_home(const ProviderEntry& p);

// Where a provider's files are: the configured home when it exists, else the
// default one; nothing when neither exists.
std::optional<std::filesystem::path> resolve_home(const ProviderEntry& p, const std::string& configured);

// The project scan of one provider; the home directory is passed on unchanged.
Result<std::vector<ProjectInfo>> scan_projects(const std::string& provider_id, const std::string& home_directory);

// The built-in setup text of one file name, or nothing.
std::optional<std::string> setup_instructions(const std::string& file_name);

enum class ProjectSelection { All, Selected };
ProjectSelection project_selection_of(const ProviderConfig& config);

// The one rule for which projects a provider's settings let through.
class ProjectFilter {
public:
    explicit ProjectFilter(const ProviderConfig& config);
    bool all() const { return all_; }
    bool allows(std::string_view project) const;
    const std::vector<std::string>& selected() const { return selected_; }

private:
    bool all_;
    std::vector<std::string> selected_;
};

}  // namespace korvel::providers
