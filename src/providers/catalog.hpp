#pragma once
// What the lower layers (settings, the session-file reader, the upload
// checks) may know of the providers: ids, names, homes, the rules of their
// session files and where uploads may read them. No provider code is
// reached from here; the registry adds that on top.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace korvel::providers {

enum class ProviderId { ClaudeCode, OpenCode, Codex, GithubCopilot, GeminiCode };

// How far the working-directory search of a session file looks: this many
// lines from the top, and whether inside "payload" too.
struct CwdRule {
    std::size_t max_lines;
    bool payload;
};

// A line is one of the provider's records when it is a JSON object with one
// of the members asked for: "sessionId" or "timestamp" as a text, "payload"
// as an object. Asking for none, any object line is one.
struct RecordRule {
    bool session_id = false, timestamp = false, payload = false;
};

struct ProviderFacts {
    ProviderId id{};
    const char* id_text = nullptr;       // "claude-code"
    const char* display_name = nullptr;  // "Claude Code"
    const char* default_home = nullptr;  // below the user's home: ".claude"
    std::optional<CwdRule> cwd_rule;     // none: no search
    // What shows that a session file holds a session: one line that is the
    // provider's record. None for converted transcripts, written only from
    // a session.
    std::optional<RecordRule> record_rule = std::nullopt;
    // The lines are not in time order (Copilot's timeline entries): the end
    // is the latest time of any line, not that of the last timed one.
    bool latest_end = false;
    // Where an upload may read the provider's recorded files from, below the
    // user's home; null when the store records copies under ~/.korvel.
    const char* upload_root = nullptr;
    // With this set, that place is this below $XDG_DATA_HOME when it is absolute.
    const char* xdg_upload_root = nullptr;
    // Below ~/.korvel, where the program keeps its own copies of the
    // provider's sessions besides the transcript cache (Copilot's snapshots).
    const char* korvel_copies = nullptr;
};

// In the order of the automatic start.
const std::vector<ProviderFacts>& provider_catalog();
const ProviderFacts* find_provider_facts(std::string_view id_text);
const ProviderFacts& provider_facts(ProviderId id);

// The provider's `upload_root` for this user's home, or nothing.
std::optional<std::filesystem::path> upload_root(const ProviderFacts& p, const std::filesystem::path& home);

}  // namespace korvel::providers
