#include "providers/registry.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "logging.hpp"
#include "providers/claude_code/scan.hpp"
#include "providers/claude_code/watcher.hpp"
#include "providers/codex/scan.hpp"
#include "providers/codex/watcher.hpp"
#include "providers/common.hpp"
#include "providers/github_copilot/scan.hpp"
#include "providers/github_copilot/watcher.hpp"
#include "providers/gemini_code/history.hpp"
#include "providers/gemini_code/scan.hpp"
#include "providers/gemini_code/watcher.hpp"
#include "providers/opencode/history.hpp"
#include "providers/opencode/scan.hpp"
#include "providers/opencode/watcher.hpp"
#include "providers/session_scanner.hpp"

namespace korvel::providers {

// Generated from providers/setup/*.md.
std::optional<std::string_view> embedded_setup_text(std::string_view file_name);

namespace {

template <class W>
Result<std::unique_ptr<Watcher>> as_watcher(Result<std::unique_ptr<W>> w) {
    if (!w) return std::move(w).take_error();
    return std::unique_ptr<Watcher>(std::move(w).value());
}

Result<std::unique_ptr<Watcher>> make_claude(const std::vector<std::string>& projects,
                                             std::shared_ptr<upload_queue::UploadQueue> queue,
                                             const events::EventBus& bus) {
    return as_watcher(claude_watcher::ClaudeWatcher::create(projects, std::move(queue), bus));
}

Result<std::unique_ptr<Watcher>> make_codex(const std::vector<std::string>& projects,
                                            std::shared_ptr<upload_queue::UploadQueue> queue,
                                            const events::EventBus& bus) {
    return as_watcher(codex_watcher::CodexWatcher::create(projects, std::move(queue), bus));
}

Result<std::unique_ptr<Watcher>> make_copilot(const std::vector<std::string>& projects,
                                              std::shared_ptr<upload_queue::UploadQueue> queue,
                                              const events::EventBus& bus) {
    return as_watcher(copilot_watcher::CopilotWatcher::create(projects, std::move(queue), bus));
}

Result<std::unique_ptr<Watcher>> make_gemini(const std::vector<std::string>& projects,
                                             std::shared_ptr<upload_queue::UploadQueue> queue,
                                             const events::EventBus& bus) {
    return as_watcher(gemini_watcher::GeminiWatcher::create(projects, std::move(queue), bus));
}

Result<std::unique_ptr<Watcher>> make_opencode(const std::vector<std::string>& projects,
                                               std::shared_ptr<upload_queue::UploadQueue> queue,
                                               const events::EventBus& bus) {
    return as_watcher(opencode_watcher::OpenCodeWatcher::create(projects, std::move(queue), bus));
}

}  // namespace

const std::vector<ProviderEntry>& provider_registry() {
    static const std::vector<ProviderEntry> table = {
        {ProviderId::ClaudeCode, "claude-code", "Claude Code", "claude", ".claude", &kClaudeTexts,
         claude::scan_projects, make_claude, "Failed to create Claude watcher: ", true, false,
         "Failed to scan Claude Code projects", "Failed to start Claude Code watcher",
         "Claude Code watcher started automatically", CwdRule{50, true}, nullptr, "claude-code.md", session_scanner::scan_claude_sessions,
         nullptr},
        {ProviderId::OpenCode, "opencode", "OpenCode", "opencode", ".local/share/opencode", &kOpenCodeTexts,
         opencode::scan_projects, make_opencode, "Failed to create OpenCode watcher: ", true, false, "Failed to scan OpenCode projects",
         "Failed to start OpenCode watcher", "OpenCode watcher started automatically", CwdRule{SIZE_MAX, false},
         logging::convert_opencode_line, "opencode.md", session_scanner::scan_opencode_sessions,
         opencode::list_projects},
        {ProviderId::Codex, "codex", "Codex", "codex", ".codex", &kCodexTexts, codex::scan_projects, make_codex,
         "Failed to create Codex watcher: ", false, false, "Failed to scan Codex projects",
         "Failed to start Codex watcher", "Codex watcher started automatically", CwdRule{50, true},
         logging::convert_codex_line, "codex.md", session_scanner::scan_codex_sessions, nullptr},
        {ProviderId::GithubCopilot, "github-copilot", "GitHub Copilot", "copilot", ".copilot", &kCopilotTexts,
         copilot::scan_projects, make_copilot, "Failed to create Copilot watcher: ", false, false,
         "Failed to scan GitHub Copilot projects", "Failed to start GitHub Copilot watcher",
         "GitHub Copilot watcher started automatically", CwdRule{50, false}, nullptr, "github-copilot.md", session_scanner::scan_copilot_sessions,
         nullptr},
        {ProviderId::GeminiCode, "gemini-code", "Gemini Code", "gemini", ".gemini", &kGeminiTexts, gemini::scan_projects,
         make_gemini, "Failed to create Gemini watcher: ", false, true, "Failed to scan Gemini Code projects",
         "Failed to start Gemini Code watcher", "Gemini Code watcher started automatically", CwdRule{50, false},
         nullptr, "gemini-code.md", session_scanner::scan_gemini_sessions, nullptr},
    };
    return table;
}

const ProviderEntry* find_provider(std::string_view id_text) {
    for (const auto& p : provider_registry())
        if (id_text == p.id_text) return &p;
    return nullptr;
}

const ProviderEntry& provider(ProviderId id) {
    for (const auto& p : provider_registry())
        if (p.id == id) return p;
    return provider_registry().front();  // unreachable: every id has an entry
}

std::optional<fs::path> default_home(const ProviderEntry& p) {
    auto home = Paths::current().home;
    if (!home) return std::nullopt;
    return *home / p.default_home;
}

std::optional<fs::path> resolve_home(const ProviderEntry& p, const std::string& configured) {
    std::vector<fs::path> candidates{config::expand_tilde(configured)};
    if (auto d = default_home(p)) candidates.push_back(*d);
    for (const auto& c : candidates)
        if (path_exists(c)) return c;
    return std::nullopt;
}

Result<std::vector<ProjectInfo>> scan_projects(const std::string& provider_id, const std::string& home_directory) {
    const ProviderEntry* p = find_provider(provider_id);
    if (!p) return err(ErrorCode::InvalidInput, "Unsupported provider: " + provider_id);
    if (!p->scan) return err(ErrorCode::Unavailable, "Project scan is not available yet for provider: " + provider_id);
    return p->scan(home_directory);
}

std::optional<std::string> setup_instructions(const std::string& file_name) {
    for (const auto& p : provider_registry())
        if (file_name == p.setup_file)
            if (auto text = embedded_setup_text(file_name)) return std::string(*text);
    return std::nullopt;
}

ProjectSelection project_selection_of(const ProviderConfig& config) {
    return config.projectSelection == "ALL" ? ProjectSelection::All : ProjectSelection::Selected;
}

ProjectFilter::ProjectFilter(const ProviderConfig& config)
    : all_(project_selection_of(config) == ProjectSelection::All), selected_(config.selectedProjects) {}

bool ProjectFilter::allows(std::string_view project) const {
    return all_ || std::find(selected_.begin(), selected_.end(), project) != selected_.end();
}

}  // namespace korvel::providers
