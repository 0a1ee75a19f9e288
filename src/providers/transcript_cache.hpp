#pragma once
// The transcript cache, ~/.korvel/cache/<provider id>/<session id>.jsonl:
// normalized transcripts of the providers whose own files are not JSON
// Lines. Each write replaces the whole file atomically, so a reader (the
// store, an upload) never sees half a transcript, and a watcher and a
// history scan writing the same session leave the last complete text.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

// A source (a chat, a session) whose transcript could not be written is
// said once for each `what` (its size, or the failure's text), whichever
// road met it (the watcher, a catch-up pass, a pass again while the disk is
// full): true the first time. After written() it is said again.
bool first_failure(const std::string& provider_id, const std::string& source, const std::string& what);
void written(const std::string& provider_id, const std::string& source);

// Notices a provider's cache folder removed or replaced while running (a
// clean-up of ~/.korvel, say), which leaves its rows on transcripts that are
// gone until each session changes, and makes it again. Also a folder made
// and removed between two looks, and one removed and made again by a
// conversion before a look (prepare_directory tells it). Not thread-safe:
// one caller looks, now and then.
class FolderKeeper {
public:
    struct Lost {
        std::string provider_id;
        Status made;  // the folder made again, or why not
    };
    // The providers of `provider_ids` whose folder, there at an earlier look
    // or made in this process, went or was replaced since; each is made again
    // if it is not yet. A folder that cannot be made is given once, until it
    // is made.
    std::vector<Lost> look(const std::vector<std::string>& provider_ids);

private:
    struct Seen {
        bool there = false;
        std::uint64_t dev = 0, ino = 0;
        std::uint64_t again = 0;  // the folder's makings again, as of this look
        bool failing = false;
    };
    std::map<std::string, Seen> seen_;
};

}  // namespace korvel::providers::transcript_cache
