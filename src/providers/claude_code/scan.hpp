#pragma once
// Project discovery: the projects a provider offers for selection, newest
// first, and the Claude Code project scan.

#include <string>
#include <utility>
#include <vector>

#include "providers/registry.hpp"
#include "settings.hpp"
#include "error.hpp"
#include "util/timestamp.hpp"

namespace korvel::providers::claude_code {

Result<std::vector<ProjectInfo>> scan_projects(const std::string& home_directory);

}  // namespace korvel::providers::claude_code
