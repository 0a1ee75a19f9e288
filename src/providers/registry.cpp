/*
 * Holds the table of providers and the look-ups over it. A provider's functions, texts and flags
 * sit together in one entry, so callers reach its scans and its watcher through pointers instead
 * of branching on the provider. The table is built on the first call of provider_registry() and is
 * not changed afterwards; the other functions walk it from the top and keep no state of their own.
 * The watcher factories in it are instances of one template, which turns each provider's own
 * watcher type into the common base.
 */
#include "providers/registry.hpp"


#include <algorithm>

#include "providers/claude_code/history.hpp"
#include "providers/claude_code/scan.hpp"
#include "providers/claude_code/watcher.hpp"
#include "providers/codex/history.hpp"
#include "providers/codex/log_lines.hpp"
#include "providers/codex/scan.hpp"
#include "providers/codex/watcher.hpp"
#include "providers/github_copilot/history.hpp"
#include "providers/github_copilot/scan.hpp"
#include "providers/github_copilot/watcher.hpp"
#include "providers/gemini_code/history.hpp"
#include "providers/gemini_code/scan.hpp"
#include "providers/gemini_code/watcher.hpp"
#include "providers/opencode/history.hpp"
#include "providers/opencode/log_lines.hpp"
#include "providers/opencode/scan.hpp"
#include "providers/opencode/watcher.hpp"

namespace korvel::providers {

// Generated from providers/setup/*.md.
std::optional<std::string_view> embedded_setup_text(std::string_view file_name);

namespace {

// Gives each W::create the exact signature of WatcherFactory, so that its address can stand in the
// table. A function pointer carries no default arguments, so the caller must always pass a clock;
// a null one goes on to W::create, where OpenCodeWatcher, for one, takes it as the system's clock.
template <class W>
Result<std::unique_ptr<Watcher>> create_watcher(const std::vector<std::string>& projects,
                                                std::shared_ptr<upload_queue::UploadQueue> queue,
                                                const events::EventBus& bus, std::shared_ptr<const Clock> clock) {
    auto w = W::create(projects, std::move(queue), bus, std::move(clock));
    // The error is moved out and wrapped again, because a Result holding a pointer to W is a
    // different type from the Result returned here.
    if (!w) return std::move(w).take_error();
    // Ownership passes to a pointer to the base class; from here on the caller sees only the
    // Watcher interface.
    return std::unique_ptr<Watcher>(std::move(w).value());
}

}  // namespace

// The static local is initialised once, even when several threads make the first call together.
const std::vector<ProviderEntry>& provider_registry() {
    // The designated initialisers must follow the order in which ProviderEntry declares its
    // fields, and a field left out keeps its default: Copilot names no context_file, so it stays
    // null, and Codex gets check_home_at_start = false. Set `facts` and `setup_file` in every
    // entry, as the look-ups below use both without a null check.
    static const std::vector<ProviderEntry> table = {
        {
            .facts = &provider_facts(ProviderId::ClaudeCode),
            .command_stem = "claude",
            .watcher_texts = &claude_code::kClaudeTexts,
            .scan = claude_code::scan_projects,
            .make_watcher = create_watcher<claude_code::ClaudeWatcher>,
            .creation_prefix = "Failed to create Claude watcher: ",
            .check_home_at_start = true,
            .scan_failed = "Failed to scan Claude Code projects",
            .start_failed = "Failed to start Claude Code watcher",
            .started = "Claude Code watcher started automatically",
            .setup_file = "claude-code.md",
            .history_scan = claude_code::scan_claude_sessions,
            .context_file = "CLAUDE.md",
            .catch_up = claude_code::catch_up_sessions,
        },
        {
            .facts = &provider_facts(ProviderId::OpenCode),
            .command_stem = "opencode",
            .watcher_texts = &opencode::kOpenCodeTexts,
            .scan = opencode::scan_projects,
            .make_watcher = create_watcher<opencode::OpenCodeWatcher>,
            .creation_prefix = "Failed to create OpenCode watcher: ",
            .check_home_at_start = true,
            .scan_failed = "Failed to scan OpenCode projects",
            .start_failed = "Failed to start OpenCode watcher",
            .started = "OpenCode watcher started automatically",
            .convert_log_line = opencode::convert_log_line,
            .setup_file = "opencode.md",
            .history_scan = opencode::scan_opencode_sessions,
            .startup_scan = opencode::list_projects,
            .context_file = "AGENTS.md",
            .catch_up = opencode::catch_up_sessions,
            .cached_transcripts = true,
        },
        {
            .facts = &provider_facts(ProviderId::Codex),
            .command_stem = "codex",
            .watcher_texts = &codex::kCodexTexts,
            .scan = codex::scan_projects,
            .make_watcher = create_watcher<codex::CodexWatcher>,
            .creation_prefix = "Failed to create Codex watcher: ",
            .scan_failed = "Failed to scan Codex projects",
            .start_failed = "Failed to start Codex watcher",
            .started = "Codex watcher started automatically",
            .convert_log_line = codex::convert_log_line,
            .setup_file = "codex.md",
            .history_scan = codex::scan_codex_sessions,
            .context_file = "AGENTS.md",
            .catch_up = codex::catch_up_sessions,
        },
        {
            .facts = &provider_facts(ProviderId::GithubCopilot),
            .command_stem = "copilot",
            .watcher_texts = &github_copilot::kCopilotTexts,
            .scan = github_copilot::scan_projects,
            .make_watcher = create_watcher<github_copilot::CopilotWatcher>,
            .creation_prefix = "Failed to create Copilot watcher: ",
            .scan_failed = "Failed to scan GitHub Copilot projects",
            .start_failed = "Failed to start GitHub Copilot watcher",
            .started = "GitHub Copilot watcher started automatically",
            .setup_file = "github-copilot.md",
            .history_scan = github_copilot::scan_copilot_sessions,
            .catch_up = github_copilot::catch_up_sessions,
            .own_dir = github_copilot::kSnapshotsDir,
        },
        {
            .facts = &provider_facts(ProviderId::GeminiCode),
            .command_stem = "gemini",
            .watcher_texts = &gemini_code::kGeminiTexts,
            .scan = gemini_code::scan_projects,
            .make_watcher = create_watcher<gemini_code::GeminiWatcher>,
            .creation_prefix = "Failed to create Gemini watcher: ",
            .projects_are_paths = true,
            .scan_failed = "Failed to scan Gemini Code projects",
            .start_failed = "Failed to start Gemini Code watcher",
            .started = "Gemini Code watcher started automatically",
            .setup_file = "gemini-code.md",
            .history_scan = gemini_code::scan_gemini_sessions,
            .context_file = "GEMINI.md",
            .catch_up = gemini_code::catch_up_sessions,
            .cached_transcripts = true,
        },
    };
    return table;
}

// Compares the whole id by content, letter case included. The pointer returned is into the static
// table, so callers may keep it but must not free it.
const ProviderEntry* find_provider(std::string_view id_text) {
    for (const auto& p : provider_registry())
        if (id_text == p.facts->id_text) return &p;
    // An unknown id is an ordinary result here; the caller has to test for null, as scan_projects
    // does.
    return nullptr;
}

Result<std::vector<ProjectInfo>> scan_projects(const std::string& provider_id, const std::string& home_directory) {
    const ProviderEntry* p = find_provider(provider_id);
    // An unknown id is the caller's mistake and gives InvalidInput; a known provider without a
    // scan gives Unavailable below, so the two can be told apart.
    if (!p) return err(ErrorCode::InvalidInput, "Unsupported provider: " + provider_id);
    // Must come before the call, since the header allows `scan` to be null.
    if (!p->scan) return err(ErrorCode::Unavailable, "Project scan is not available yet for provider: " + provider_id);
    // Uses the full `scan` even where the entry also has a startup_scan, as OpenCode's does.
    return p->scan(home_directory);
}

// The views point at the string literals of the table, so they outlive the returned vector.
std::vector<std::string_view> context_file_names() {
    std::vector<std::string_view> out;
    // std::find compares text, not addresses. OpenCode and Codex both name "AGENTS.md", so the
    // second is dropped; Copilot has none and is skipped, which leaves "CLAUDE.md", "AGENTS.md",
    // "GEMINI.md".
    for (const auto& p : provider_registry())
        if (p.context_file && std::find(out.begin(), out.end(), p.context_file) == out.end())
            out.push_back(p.context_file);
    return out;
}

// Only names listed as some entry's setup_file are looked up in the embedded texts, and the match
// is exact. The text is copied into a string the caller owns.
std::optional<std::string> setup_instructions(const std::string& file_name) {
    for (const auto& p : provider_registry())
        if (file_name == p.setup_file)
            if (auto text = embedded_setup_text(file_name)) return std::string(*text);
    // Reached both for a name no entry lists and for a listed one that has no embedded text; the
    // caller can't tell which.
    return std::nullopt;
}

}  // namespace korvel::providers
