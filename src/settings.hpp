#pragma once
// The settings records and the settings files under ~/.korvel.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json/json_util.hpp"
#include "util/paths.hpp"

namespace korvel {

namespace fs = std::filesystem;

bool is_provider_id(std::string_view id);

struct KorvelConfig {
    std::optional<std::string> apiKey, serverUrl, username, name, avatarUrl, tenantId, tenantName;
    bool operator==(const KorvelConfig&) const = default;
};

// What is uploaded of a provider's sessions. The settings file keeps any
// text the user wrote; only these two texts mean anything else than Nothing.
enum class SyncMode { Nothing, MetricsOnly, TranscriptAndMetrics };
SyncMode sync_mode_of(std::string_view text);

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

// The user's own keys for the AI analysis; secrets, never logged.
struct AiKeys {
    std::optional<std::string> claude, gemini;
    bool operator==(const AiKeys&) const = default;
};

ojson to_json(const KorvelConfig& c);
ojson to_json(const ProviderConfig& c);
ojson to_json(const ProjectInfo& p);
ojson to_json(const AiKeys& k);

Result<KorvelConfig> korvel_config_from_json(const ojson& v);
Result<ProviderConfig> provider_config_from_json(const ojson& v);
// Only "claude" and "gemini", each a text or null; a longer key than any
// vendor issues is refused.
Result<AiKeys> ai_keys_from_json(const ojson& v);

namespace config {

Result<fs::path> get_provider_config_path(const std::string& provider_id);

Result<KorvelConfig> load_config();
Status save_config(const KorvelConfig& config);
Result<ProviderConfig> load_provider_config(const std::string& provider_id);
Status save_provider_config(const std::string& provider_id, const ProviderConfig& config);
Status delete_provider_config(const std::string& provider_id);

// A provider's settings file found unreadable (cut, emptied or zero-filled
// by a crash, a link or folder in its place): kept as
// "<id>.json.damaged-<time>" and `defaults` written in its place. `why` is
// the load's error. Fails, leaving everything as it was, when the file reads
// well after all or nothing could be moved.
struct SetAsideSettings {
    fs::path kept;
    std::string why;
};
Result<SetAsideSettings> set_aside_provider_config(const std::string& provider_id, const ProviderConfig& defaults);

// ~/.korvel/ai-keys.json, mode 0600, replaced atomically; none when absent.
Result<AiKeys> load_ai_keys();
Status save_ai_keys(const AiKeys& keys);

}  // namespace config
}  // namespace korvel
