#include "commands/watcher_commands.hpp"

#include <sys/stat.h>

#include "settings.hpp"
#include "logging.hpp"
#include "providers/claude.hpp"
#include "providers/claude_watcher.hpp"
#include "providers/codex_watcher.hpp"

namespace korvel::commands {

namespace {

const WatcherCommandTexts kClaudeCommand{"claude-code", "Claude Code", "Failed to create Claude watcher: "};
const WatcherCommandTexts kCodexCommand{"codex", "Codex", "Failed to create Codex watcher: "};

Result<std::unique_ptr<providers::Watcher>> make_claude(const std::vector<std::string>& projects,
                                                        std::shared_ptr<upload_queue::UploadQueue> queue,
                                                        const events::EventBus& bus) {
    auto w = providers::claude_watcher::ClaudeWatcher::create(projects, std::move(queue), bus);
    if (!w) return std::move(w).take_error();
    return std::unique_ptr<providers::Watcher>(std::move(w).value());
}

Result<std::unique_ptr<providers::Watcher>> make_codex(const std::vector<std::string>& projects,
                                                       std::shared_ptr<upload_queue::UploadQueue> queue,
                                                       const events::EventBus& bus) {
    auto w = providers::codex_watcher::CodexWatcher::create(projects, std::move(queue), bus);
    if (!w) return std::move(w).take_error();
    return std::unique_ptr<providers::Watcher>(std::move(w).value());
}

}  // namespace

Result<ojson> start_watcher(const WatcherCommandTexts& texts, const WatcherFactory& make,
                            const std::vector<std::string>& projects, AppState& state) {
    auto cfg = config::load_provider_config(texts.provider_id);
    if (!cfg) return err("Failed to load provider config: " + cfg.error());
    struct stat st;
    if (::stat(config::expand_tilde(cfg->homeDirectory).c_str(), &st) != 0)
        return err("Cannot start watcher: directory '" + cfg->homeDirectory + "' does not exist. Please install " +
                   texts.product + " or configure a valid directory.");
    if (auto account = config::load_config()) state.upload_queue->set_config(std::move(account).value());

    auto watcher = make(projects, state.upload_queue, state.event_bus);
    if (!watcher) return err(texts.creation_prefix + watcher.error());

    state.watchers->replace(texts.provider_id, std::move(watcher).value());
    return ojson(nullptr);
}

void stop_watcher(const std::string& provider_id, AppState& state) {
    std::lock_guard lk(state.watchers->mu);
    auto it = state.watchers->map.find(provider_id);
    if (it == state.watchers->map.end()) return;
    std::unique_ptr<providers::Watcher> w = std::move(it->second);
    state.watchers->map.erase(it);
    if (w) {
        w->stop();
        w.reset();
    }
}

providers::WatcherStatus watcher_status(const std::string& provider_id, AppState& state) {
    std::lock_guard lk(state.watchers->mu);
    auto it = state.watchers->map.find(provider_id);
    if (it == state.watchers->map.end() || !it->second || it->second->provider_id() != provider_id) return {};
    return it->second->get_status();
}

Result<ojson> start_claude_watcher(const Args& a, CommandContext& ctx) {
    return start_watcher(kClaudeCommand, make_claude, a.string_list("projects"), *ctx.state);
}
Result<ojson> stop_claude_watcher(const Args&, CommandContext& ctx) {
    stop_watcher(kClaudeCommand.provider_id, *ctx.state);
    return ojson(nullptr);
}
Result<ojson> get_claude_watcher_status(const Args&, CommandContext& ctx) {
    return providers::to_json(watcher_status(kClaudeCommand.provider_id, *ctx.state));
}
Result<ojson> start_codex_watcher(const Args& a, CommandContext& ctx) {
    return start_watcher(kCodexCommand, make_codex, a.string_list("projects"), *ctx.state);
}
Result<ojson> stop_codex_watcher(const Args&, CommandContext& ctx) {
    stop_watcher(kCodexCommand.provider_id, *ctx.state);
    return ojson(nullptr);
}
Result<ojson> get_codex_watcher_status(const Args&, CommandContext& ctx) {
    return providers::to_json(watcher_status(kCodexCommand.provider_id, *ctx.state));
}

Result<ojson> scan_projects_command(const Args& a, CommandContext&) {
    auto r = providers::scan_projects(a.string("providerId"), a.string("directory"));
    if (!r) return std::move(r).take_error();
    ojson out = ojson::array();
    for (const auto& p : *r) out.push_back(to_json(p));
    return out;
}

Result<ojson> check_directory_exists(const Args& a, CommandContext&) {
    struct stat st;
    return ojson(::stat(config::expand_tilde(a.string("path")).c_str(), &st) == 0);
}

namespace {

const char* kClaudeSetup = R"(# Claude Code Setup

Claude Code is Anthropic's command-line AI coding assistant.

## Installation

### Install Claude Code

1. Visit the [official Claude Code website](https://docs.anthropic.com/en/docs/claude-code/overview)
2. Follow the installation instructions for your operating system
3. Authenticate with your Anthropic account

### Verify Installation

```bash
claude --version
```

### Default Location

Claude Code stores its sessions in:
- **macOS/Linux**: `~/.claude/`
- **Windows**: `~/.claude/` (under WSL or Git Bash)

Once Claude Code is installed and in use, Korvel detects the sessions in this directory automatically.
)";

const char* kCodexSetup = R"(# OpenAI Codex Setup

Codex provides AI-powered code completion and assistance.

## Installation

### Install Codex

1. Make sure you have access to the OpenAI API
   - See the [Codex CLI documentation](https://github.com/openai/codex)
2. Install the Codex command-line tool where it is available
3. Configure your API key

### Default Location

Codex keeps its configuration and sessions in `~/.codex/` on all platforms.

Once Codex is configured and in use, Korvel detects its sessions automatically.

### Note

Codex availability varies by region and platform. See OpenAI's documentation for the latest information.
)";

const char* kCopilotSetup = R"(# GitHub Copilot Setup

GitHub Copilot CLI brings Copilot's coding agent to your terminal.

## Installation

### Install GitHub Copilot CLI

1. Make sure you have an active GitHub Copilot subscription
   - See the [Copilot CLI repository](https://github.com/github/copilot-cli)
2. Install the CLI globally:

```bash
npm install -g @github/copilot
```

3. Authenticate by running:

```bash
copilot
```

### Default Location

GitHub Copilot CLI stores its sessions in `~/.copilot/` on all platforms.

Korvel detects them automatically once you start using the CLI.
)";

const char* kOpenCodeSetup = R"(# OpenCode Setup

OpenCode is an open-source AI coding assistant.

## Installation

### Install OpenCode

1. Visit the [OpenCode website](https://opencode.ai)
2. Follow the installation instructions for your platform
3. Configure OpenCode according to its documentation

### Default Location

OpenCode stores its sessions in:
- **macOS/Linux**: `~/.local/share/opencode/`
- **Windows**: `%LOCALAPPDATA%/opencode/`

Once OpenCode is installed and configured, Korvel detects its sessions automatically.
)";

const char* kGeminiSetup = R"(# Gemini Code Setup

## Installation

  1. Visit the [Gemini CLI repository](https://github.com/google-gemini/gemini-cli)
  2. Run `gemini` and authenticate with your Google account or API key

## Critical Configuration Required

Two settings must be set in Gemini Code. You can set them with the `/settings` command inside a session:

- **Session Retention**: `true`
- **Output Format**: `json`

### Configuration File

Your `~/.gemini/settings.json` should then contain:

```json
{
  "general": {
    "sessionRetention": {
      "enabled": true
    }
  },
  "output": {
    "format": "json"
  }
}
```

**⚠️ Without these settings Korvel cannot track your Gemini sessions correctly.**
)";

}  // namespace

std::optional<std::string> setup_instructions(const std::string& file_name) {
    if (file_name == "claude-code.md") return kClaudeSetup;
    if (file_name == "codex.md") return kCodexSetup;
    if (file_name == "github-copilot.md") return kCopilotSetup;
    if (file_name == "opencode.md") return kOpenCodeSetup;
    if (file_name == "gemini-code.md") return kGeminiSetup;
    return std::nullopt;
}

Result<ojson> load_setup_instructions_command(const Args& a, CommandContext&) {
    std::string name = a.string("fileName");
    auto text = setup_instructions(name);
    if (!text) return err("Unknown setup instructions file: " + name);
    return ojson(*text);
}

}  // namespace korvel::commands
