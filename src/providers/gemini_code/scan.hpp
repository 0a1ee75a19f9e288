#pragma once
// The Gemini Code project scan: every directory under <home>/tmp except
// "bin" is a project named by its hash. Names come from the project
// registry, else from the first chat file whose paths reveal the working
// directory (then remembered), else "gemini-" and the hash's first eight
// characters.

#include <filesystem>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "error.hpp"
#include "settings.hpp"

namespace korvel::providers::gemini_code {

// `home_directory` as configured ("~" expanded here). `path` of each
// project is its hash; newest modification first.
Result<std::vector<ProjectInfo>> scan_projects(const std::string& home_directory);

// The chat files under <tmp>/*/chats holding a session that another chat
// file of the same name (one session in two files: a project folder copied,
// the old one kept) holds as written later. The import and the catch-up
// leave these out, so the session's one transcript is that of the file
// written last. Only the projects `follows` takes count (all without it).
std::unordered_set<std::string> older_copies(const std::filesystem::path& tmp,
                                             const std::function<bool(const std::string& project)>& follows = {});

}  // namespace korvel::providers::gemini_code
