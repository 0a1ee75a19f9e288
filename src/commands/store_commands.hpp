#pragma once
#include "commands/dispatcher.hpp"
#include "database/queries.hpp"

namespace korvel::commands {

Result<ojson> execute_sql(const Args&, CommandContext&);
Result<ojson> get_all_projects(const Args&, CommandContext&);
Result<ojson> get_project_by_id(const Args&, CommandContext&);
Result<ojson> quick_rate_session(const Args&, CommandContext&);
Result<ojson> get_session_rating(const Args&, CommandContext&);
// What the window shows about the store since start (a damaged file moved
// aside, a newer version's file left alone), or null; also sent as the
// "store-notice" event, which may come before the window listens.
Result<ojson> get_store_notice(const Args&, CommandContext&);

// The interface's project record; keys in byte order.
ojson project_record(const database::ProjectWithCount& p);

}  // namespace korvel::commands
