#pragma once
// The configuration directory ~/.korvel and the settings files in it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json_util.hpp"

namespace korvel {

namespace fs = std::filesystem;

inline constexpr const char* kProviderIds[] = {"claude-code", "codex", "github-copilot", "gemini-code", "opencode"};
bool is_provider_id(std::string_view id);

struct KorvelConfig {
    std::optional<std::string> apiKey, serverUrl, username, name, avatarUrl, tenantId, tenantName;
    bool operator==(const KorvelConfig&) const = default;
};

struct ProviderConfig {
    bool enabled = false;
    std::string homeDirectory;
    std::string projectSelection = "ALL";
    std::vector<std::string> selectedProjects;
    std::optional<std::string> lastScanned;
    std::string syncMode = "Nothing";
    bool operator==(const ProviderConfig&) const = default;
};

struct ProjectInfo {
    std::string name, path, lastModified;
};

struct ActivityLogEntry {
    std::string timestamp, type, provider, message;
    std::optional<json> details;
};

ojson to_json(const KorvelConfig& c);
ojson to_json(const ProviderConfig& c);
ojson to_json(const ProjectInfo& p);
ojson to_json(const ActivityLogEntry& e);

Result<KorvelConfig> korvel_config_from_json(const ojson& v);
Result<ProviderConfig> provider_config_from_json(const ojson& v);
Result<ActivityLogEntry> activity_log_entry_from_json(const ojson& v);

namespace config {

// HOME when set and not empty, else the user database's home for the real uid.
std::optional<fs::path> home_dir();
// "~" or "~/..." with the home directory put in; anything else unchanged.
std::string expand_tilde(const std::string& path);

Result<fs::path> get_config_dir();
Status ensure_config_dir();
Status ensure_providers_dir();
Status ensure_logs_dir();
Result<fs::path> get_provider_config_path(const std::string& provider_id);

Result<KorvelConfig> load_config();
Status save_config(const KorvelConfig& config);
Result<ProviderConfig> load_provider_config(const std::string& provider_id);
Status save_provider_config(const std::string& provider_id, const ProviderConfig& config);
Status delete_provider_config(const std::string& provider_id);
std::string default_sync_mode();

// Replaces a file's content atomically: a 0600 temporary file in the same
// directory, fsync, rename, fsync of the directory.
Status write_file_atomic(const fs::path& path, std::string_view content);

// Reads a whole file; ENOENT and friends come back as the system's text.
Result<std::string> read_file(const fs::path& path);

}  // namespace config
}  // namespace korvel
