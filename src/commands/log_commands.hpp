#pragma once
#include "commands/dispatcher.hpp"

namespace korvel::commands {

Result<ojson> get_provider_logs(const Args&, CommandContext&);
Result<ojson> log_updater_event_command(const Args&, CommandContext&);
// An AI run's failure, from the interface, as a warning of the application
// log ("sessionId" optional), with the stored AI keys taken out.
Result<ojson> log_ai_failure_command(const Args&, CommandContext&);
inline constexpr std::size_t kMaxAiFailureBytes = 4096;

}  // namespace korvel::commands

namespace korvel::commands {

Result<ojson> add_activity_log_command(const Args&, CommandContext&);
Result<ojson> get_activity_logs_command(const Args&, CommandContext&);

// Entries returned without a limit, so a years-old log cannot grow one
// answer without bound.
inline constexpr std::size_t kMaxActivityEntries = 100'000;

}  // namespace korvel::commands
