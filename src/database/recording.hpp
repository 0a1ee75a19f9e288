#pragma once
// Recording one observed session file in the store.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "database/store.hpp"
#include "error.hpp"

namespace korvel::providers::db_helpers {

// Inserts the session, or merges it into its row when already known, then
// links it to the project of its working directory.
Status insert_session_immediately(database::Store& store, const std::string& provider, const std::string& project_name,
                                  const std::string& session_id, const std::filesystem::path& file_path,
                                  std::uint64_t file_size, const std::optional<std::string>& file_hash);

}  // namespace korvel::providers::db_helpers
