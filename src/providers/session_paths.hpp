#pragma once
// Where a recorded session's file may be read from. A path comes from the
// store or from the page, and either may name any file the user can read:
// the one check below runs before every read of a session file, on what the
// path resolves to and again on what was opened.

#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"
#include "util/file_io.hpp"

namespace korvel::providers {

// What `path` resolves to, every symbolic link followed, when that lies in
// one of the provider's trees: its home (the configured one and the
// default) or its upload root, outside ~/.korvel; or inside ~/.korvel, one
// of the program's own files the provider writes there (its transcript
// cache, Copilot's snapshots). Anything else fails with ErrorCode::InvalidInput
// and a text that says why ("... is not in Claude Code's home"). With an
// empty provider id, any provider's trees will do (a file the page names
// for a session not recorded yet).
Result<std::filesystem::path> check_session_path(std::string_view provider_id, const std::filesystem::path& path);

// The file opened for reading as file_io::open_regular opens it, once the
// path passed check_session_path and what was opened (its descriptor's own
// path) passes it too: a link changed in between leads nowhere else.
struct OpenSessionFile {
    file_io::OpenFile file;
    std::filesystem::path resolved;
};
Result<OpenSessionFile> open_session_file(std::string_view provider_id, const std::filesystem::path& path);

}  // namespace korvel::providers
