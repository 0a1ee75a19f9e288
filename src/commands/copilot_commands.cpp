/*
 * Binds the Copilot watcher to the shared watcher commands. Start passes the texts and the factory
 * below to start_watcher, while stop and status need only the provider id.
 */
#include "commands/copilot_commands.hpp"

#include "commands/watcher_commands.hpp"
#include "providers/copilot_watcher.hpp"

namespace korvel::commands {

namespace {

// All three commands take the provider id from here, so they act on the same watcher.
const WatcherCommandTexts kCopilotCommand{"github-copilot", "GitHub Copilot", "Failed to create Copilot watcher: "};

}  // namespace

Result<std::unique_ptr<providers::Watcher>> make_copilot_watcher(const std::vector<std::string>& projects,
                                                                 std::shared_ptr<upload_queue::UploadQueue> queue,
                                                                 const events::EventBus& bus) {
    // The concrete watcher is handed on as a pointer to its base type, the form start_watcher
    // expects of a factory; a creation error passes through unchanged.
    auto w = providers::copilot_watcher::CopilotWatcher::create(projects, std::move(queue), bus);
    if (!w) return std::move(w).take_error();
    return std::unique_ptr<providers::Watcher>(std::move(w).value());
}

Result<ojson> start_copilot_watcher(const Args& a, CommandContext& ctx) {
    return start_watcher(kCopilotCommand, make_copilot_watcher, a.string_list("projects"), *ctx.state);
}

Result<ojson> stop_copilot_watcher(const Args&, CommandContext& ctx) {
    stop_watcher(kCopilotCommand.provider_id, *ctx.state);
    return ojson(nullptr);
}

Result<ojson> get_copilot_watcher_status(const Args&, CommandContext& ctx) {
    return providers::to_json(watcher_status(kCopilotCommand.provider_id, *ctx.state));
}

}  // namespace korvel::commands
