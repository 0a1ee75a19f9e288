#pragma once
// The Codex project scan: the `projects` table of <Codex home>/config.toml.

#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "error.hpp"

namespace korvel::providers::codex {

Result<std::vector<ProjectInfo>> scan_projects(const std::string& home_directory);

// Leading and trailing Unicode white space removed.
std::string trim_unicode(const std::string& s);
// The last normal component of a path ("a/b/" gives "b"); nothing for "/",
// a path ending in "..", or a component that is not UTF-8.
std::optional<std::string> last_component(const std::string& path);

}  // namespace korvel::providers::codex
