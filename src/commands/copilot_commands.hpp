#pragma once
#include <memory>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"

namespace korvel::commands {

// The running Copilot watcher, for the start command and the automatic start.
Result<std::unique_ptr<providers::Watcher>> make_copilot_watcher(const std::vector<std::string>& projects,
                                                                 std::shared_ptr<upload_queue::UploadQueue> queue,
                                                                 const events::EventBus& bus);

Result<ojson> start_copilot_watcher(const Args&, CommandContext&);
Result<ojson> stop_copilot_watcher(const Args&, CommandContext&);
Result<ojson> get_copilot_watcher_status(const Args&, CommandContext&);

}  // namespace korvel::commands
