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

namespace korvel::providers {

// Newest first; equal times keep the order in which they were found.
std::vector<ProjectInfo> sort_projects_by_modified(std::vector<std::pair<SystemTime, ProjectInfo>> found);

// Modification time of a stat result as a UTC time with nanoseconds.
SystemTime system_time_of(const struct timespec& t);

namespace claude {
Result<std::vector<ProjectInfo>> scan_projects(const std::string& home_directory);
}

}  // namespace korvel::providers
