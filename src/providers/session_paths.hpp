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

// How far from the provider's trees a file may lie.
enum class Reach {
    // Inside them: a row's file, a file the page names.
    Trees,
    // Wherever a link met inside them leads (the user made it), but not
    // into ~/.korvel, none of whose files is a record of the tool: a file
    // read from the tool's own tree by a path the tree gives.
    Linked,
};

// What `path` resolves to, every symbolic link followed, when that lies in
// one of the provider's trees: its home (the configured one and the
// default) or its upload root, outside ~/.korvel; or inside ~/.korvel, one
// of the program's own files the provider writes there (its transcript
// cache, Copilot's snapshots). Anything else fails with ErrorCode::InvalidInput
// and a text that says why ("... is not in Claude Code's home"). With an
// empty provider id, any provider's trees will do (a file the page names
// for a session not recorded yet).
// With Reach::Linked, anywhere outside ~/.korvel will do.
Result<std::filesystem::path> check_session_path(std::string_view provider_id, const std::filesystem::path& path,
                                                 Reach reach = Reach::Trees);

// The file opened for reading as file_io::open_regular opens it, once the
// path passed check_session_path and what was opened (its descriptor's own
// path) passes it too: a link changed in between leads nowhere else.
// With Reach::Linked the check is made on what was opened alone.
struct OpenSessionFile {
    file_io::OpenFile file;
    std::filesystem::path resolved;
};
Result<OpenSessionFile> open_session_file(std::string_view provider_id, const std::filesystem::path& path,
                                          Reach reach = Reach::Trees);

}  // namespace korvel::providers
