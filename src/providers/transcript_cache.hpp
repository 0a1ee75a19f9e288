#pragma once
// The transcript cache, ~/.korvel/cache/<provider id>/<session id>.jsonl:
// normalized transcripts of the providers whose own files are not JSON
// Lines. Each write replaces the whole file atomically, so a reader (the
// store, an upload) never sees half a transcript, and a watcher and a
// history scan writing the same session leave the last complete text.

#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"

namespace korvel::providers::transcript_cache {

namespace fs = std::filesystem;

// The provider's cache directory, created when missing (a missing ~/.korvel
// with mode 0700, the cache directories with 0777 less the umask). Fails
// with ErrorCode::NotFound when there is no home directory, else with the
// system's text.
Result<fs::path> prepare_directory(const std::string& provider_id);

// <dir>/<session id>.jsonl: where a session's transcript is cached.
fs::path file_of(const fs::path& dir, const std::string& session_id);

// Replaces <dir>/<session id>.jsonl with `transcript`; returns its path. A
// session id that is not one plain file name component is refused.
Result<fs::path> write(const fs::path& dir, const std::string& session_id, std::string_view transcript);

// True for a non-empty name without "/" or NUL that is not "." or "..".
bool is_plain_component(std::string_view name);

}  // namespace korvel::providers::transcript_cache
