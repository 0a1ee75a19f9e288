#pragma once
#include "commands/dispatcher.hpp"

namespace korvel::commands {

Result<ojson> get_provider_logs(const Args&, CommandContext&);
Result<ojson> log_updater_event_command(const Args&, CommandContext&);

}  // namespace korvel::commands
