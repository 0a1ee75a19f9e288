#pragma once
// The files a session changed in its repository: between its first and
// latest commit and, while it runs, in the working directory too.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "json/json_util.hpp"

namespace korvel::git_diff {

struct DiffStats {
    std::uint32_t additions = 0;
    std::uint32_t deletions = 0;
};

struct FileDiff {
    std::string old_path;  // empty for an untracked file
    std::string new_path;
    std::string change_type;  // "added", "deleted", "modified" or "renamed"
    std::optional<std::string> language;
    std::vector<std::string> hunks;  // one text: the whole change as a unified diff
    DiffStats stats;
    bool is_binary = false;
    std::optional<std::string> old_content, new_content;
};

ojson to_json(const FileDiff& d);

struct DiffLimits {
    // A side larger than this is handled like a binary file: no lines, no
    // contents. The interface holds every content of a session at once.
    std::uint64_t max_file_bytes = 1ull << 20;
    // Contents of all files together; past it, further contents are null.
    std::uint64_t max_total_content_bytes = 64ull << 20;
};

// The times are passed through by the command and change nothing. A session
// recorded from history that is not running is shown only what its commits
// hold: the working tree has today's edits, not its own.
Result<std::vector<FileDiff>> get_commit_diff(const std::string& directory, const std::string& first_commit,
                                              const std::string& latest_commit, bool is_active,
                                              std::optional<std::int64_t> session_start,
                                              std::optional<std::int64_t> session_end,
                                              const DiffLimits& limits = {}, bool from_history = false);

// The file at `path` below `directory` as UTF-8 text.
Result<std::string> get_file_content_from_workdir(const std::string& directory, const std::string& path,
                                                  std::uint64_t max_bytes = DiffLimits{}.max_file_bytes);

// The highlighting tag of a path's extension, if it has a known one.
std::optional<std::string> detect_language(const std::string& path);

}  // namespace korvel::git_diff
