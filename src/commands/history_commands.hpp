#pragma once
// The history scan commands; the import itself is providers/history_import.

#include "commands/dispatcher.hpp"
#include "providers/history_import.hpp"

namespace korvel::commands {

using providers::history_import::SessionSyncProgress;
ojson to_json(const SessionSyncProgress& p);

Result<ojson> scan_historical_sessions(const Args&, CommandContext&);
Result<ojson> sync_historical_sessions(const Args&, CommandContext&);
Result<ojson> get_session_sync_progress(const Args&, CommandContext&);
Result<ojson> reset_session_sync_progress(const Args&, CommandContext&);

}  // namespace korvel::commands
