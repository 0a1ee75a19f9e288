#pragma once
// The Claude Code project scan: the projects offered for selection, newest
// first.

#include <string>
#include <utility>
#include <vector>

#include "settings.hpp"
#include "error.hpp"
#include "util/timestamp.hpp"

namespace korvel::providers::claude_code {

Result<std::vector<ProjectInfo>> scan_projects(const std::string& home_directory);

}  // namespace korvel::providers::claude_code
