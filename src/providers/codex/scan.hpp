#pragma once
// The Codex project scan: the `projects` table of <Codex home>/config.toml.

#include <optional>
#include <string>
#include <vector>

#include "settings.hpp"
#include "error.hpp"

namespace korvel::providers::codex {

Result<std::vector<ProjectInfo>> scan_projects(const std::string& home_directory);
using korvel::last_component;

}  // namespace korvel::providers::codex
