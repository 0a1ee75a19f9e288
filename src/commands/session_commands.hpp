#pragma once
#include "commands/dispatcher.hpp"

namespace korvel::commands {

Result<ojson> clear_all_sessions(const Args&, CommandContext&);
Result<ojson> get_session_content(const Args&, CommandContext&);
// The first and last lines of a session's transcript, for a first screen
// while the whole text is read.
Result<ojson> get_session_content_preview(const Args&, CommandContext&);
Result<ojson> open_folder_in_os(const Args&, CommandContext&);
Result<ojson> get_session_git_diff(const Args&, CommandContext&);
Result<ojson> scan_context_files(const Args&, CommandContext&);

}  // namespace korvel::commands
