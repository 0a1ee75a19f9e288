#pragma once
// The Gemini Code project scan: every directory under <home>/tmp except
// "bin" is a project named by its hash. Names come from the project
// registry, else from the first chat file whose paths reveal the working
// directory (then remembered), else "gemini-" and the hash's first eight
// characters.

#include <string>
#include <vector>

#include "error.hpp"
#include "settings.hpp"

namespace korvel::providers::gemini_code {

// `home_directory` as configured ("~" expanded here). `path` of each
// project is its hash; newest modification first.
Result<std::vector<ProjectInfo>> scan_projects(const std::string& home_directory);

}  // namespace korvel::providers::gemini_code
