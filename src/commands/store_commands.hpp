#pragma once
#include "commands/dispatcher.hpp"
#include "database/queries.hpp"

namespace korvel::commands {

Result<ojson> execute_sql(const Args&, CommandContext&);
Result<ojson> get_all_projects(const Args&, CommandContext&);
Result<ojson> get_project_by_id(const Args&, CommandContext&);
Result<ojson> quick_rate_session(const Args&, CommandContext&);
Result<ojson> get_session_rating(const Args&, CommandContext&);

// The interface's project record; keys in byte order.
ojson project_record(const database::ProjectWithCount& p);

}  // namespace korvel::commands
