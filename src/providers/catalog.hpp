#pragma once
// What the lower layers (settings, logs, the store) may know of the
// providers: ids, names, homes and the working-directory rule of their
// session files. No provider code is reached from here; the registry adds
// that on top.

#include <cstddef>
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

struct ProviderFacts {
    ProviderId id{};
    const char* id_text = nullptr;       // "claude-code"
    const char* display_name = nullptr;  // "Claude Code"
    const char* default_home = nullptr;  // below the user's home: ".claude"
    std::optional<CwdRule> cwd_rule;     // none: no search
};

// In the order of the automatic start.
const std::vector<ProviderFacts>& provider_catalog();
const ProviderFacts* find_provider_facts(std::string_view id_text);
const ProviderFacts& provider_facts(ProviderId id);

}  // namespace korvel::providers
