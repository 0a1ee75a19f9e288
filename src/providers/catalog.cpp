/*
 * Keeps one fixed table of provider facts and answers lookups by text id or by enum id, handing
 * out pointers and references into that table rather than copies. An entry found this way can go
 * to upload_root, which combines it with the user's home and the environment into a directory.
 */
#include "providers/catalog.hpp"

#include <cstdint>
#include <cstdlib>

namespace korvel::providers {

const std::vector<ProviderFacts>& provider_catalog() {
    // Built on the first call, so it is ready even for code that runs during static
    // initialization. Fields an entry leaves out keep the header's defaults.
    static const std::vector<ProviderFacts> table = {
        {.id = ProviderId::ClaudeCode,
         .id_text = "claude-code",
         .display_name = "Claude Code",
         .default_home = ".claude",
         .cwd_rule = CwdRule{50, true},
         .record_rule = RecordRule{.session_id = true, .timestamp = true},
         .upload_root = ".claude"},
        {.id = ProviderId::OpenCode,
         .id_text = "opencode",
         .display_name = "OpenCode",
         .default_home = ".local/share/opencode",
         .cwd_rule = CwdRule{SIZE_MAX, false},
         .upload_root = ".local/share/opencode",
         .xdg_upload_root = "opencode"},
        {.id = ProviderId::Codex,
         .id_text = "codex",
         .display_name = "OpenAI Codex",
         .default_home = ".codex",
         .cwd_rule = CwdRule{50, true},
         .record_rule = RecordRule{.timestamp = true, .payload = true},
         .upload_root = ".codex"},
        {.id = ProviderId::GithubCopilot,
         .id_text = "github-copilot",
         .display_name = "GitHub Copilot",
         .default_home = ".copilot",
         .cwd_rule = CwdRule{50, false},
         // Its recorded files are snapshots, one object line per timeline
         // entry of a session document.
         .record_rule = RecordRule{},
         .latest_end = true,
         .korvel_copies = "providers/copilot/snapshots"},
        {.id = ProviderId::GeminiCode,
         .id_text = "gemini-code",
         .display_name = "Gemini Code",
         .default_home = ".gemini",
         .cwd_rule = CwdRule{50, false}},
    };
    return table;
}

const ProviderFacts* find_provider_facts(std::string_view id_text) {
    // The match is exact and case-sensitive: "codex" finds its entry, "Codex" gives null.
    for (const auto& p : provider_catalog())
        if (id_text == p.id_text) return &p;
    return nullptr;
}

// A value added to ProviderId needs a table entry too, or it gets the first entry's facts here.
const ProviderFacts& provider_facts(ProviderId id) {
    for (const auto& p : provider_catalog())
        if (p.id == id) return p;
    return provider_catalog().front();  // unreachable: every id has an entry
}

std::optional<std::filesystem::path> upload_root(const ProviderFacts& p, const std::filesystem::path& home) {
    if (!p.upload_root) return std::nullopt;
    if (p.xdg_upload_root) {
        const char* xdg = std::getenv("XDG_DATA_HOME");
        // An unset, empty or relative value falls through to the home. For OpenCode, "/data" gives
        // /data/opencode, while "data" gives .local/share/opencode below the home.
        if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return std::filesystem::path(xdg) / p.xdg_upload_root;
    }
    return home / p.upload_root;
}

}  // namespace korvel::providers
