#pragma once
// The "opencode" project scan: OpenCode's projects as ProjectInfo, newest
// first, from the first storage directory found among the configured home
// and the standard per-user data locations.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "settings.hpp"

namespace korvel::providers::opencode {

namespace fs = std::filesystem;

// Where the scan looks, in order, without repeats.
std::vector<fs::path> storage_candidates(const std::string& home_directory);
// The first candidate with a "storage" directory, joined with it.
std::optional<fs::path> find_storage(const std::string& home_directory);

// Each project's time is the latest of its own and of its sessions' ends,
// so every session is read on the way (for its times, not its transcript).
Result<std::vector<ProjectInfo>> scan_projects(const std::string& home_directory);

// The same projects from their records alone, converting no session: what
// the automatic start needs (names and whether the scan works), in the
// time it takes to read the project files. Times are the projects' own.
Result<std::vector<ProjectInfo>> list_projects(const std::string& home_directory);

}  // namespace korvel::providers::opencode
