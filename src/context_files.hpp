#pragma once
// The assistants' context files (each provider names its own, e.g.
// CLAUDE.md; any letter case) below a project directory, with their texts.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json/json_util.hpp"

namespace korvel::context_files {

struct ContextFile {
    std::string file_name;      // as on disk
    std::string file_path;      // canonical
    std::string relative_path;  // below the scanned directory
    std::string content;
    std::uint64_t size = 0;
};

ojson to_json(const ContextFile& f);

// The interface scans whenever a session opens, also one whose working
// directory is the home folder: the walk stops at these bounds and returns
// what it found by then (breadth first, so the shallow files come first).
struct ScanLimits {
    std::size_t max_entries = 400'000;
    std::chrono::milliseconds max_duration{400};
    std::size_t max_files = 1000;
    std::uint64_t max_file_bytes = 1ull << 20;
};

// Sorted by relative_path, bytewise. Fails only when `directory` is missing
// or no directory. Honours .gitignore (inside a repository), the
// repository's info/exclude, the user's global excludes file and .ignore
// files, those of the parent directories too; never enters .git/objects
// nor follows a linked directory.
// `names`: the file names looked for.
Result<std::vector<ContextFile>> scan_context_files(const std::string& directory,
                                                    const std::vector<std::string_view>& names,
                                                    const ScanLimits& limits = {});

}  // namespace korvel::context_files
