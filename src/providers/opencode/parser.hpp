#pragma once
// The one reader of OpenCode's storage tree (<data dir>/storage). It keeps
// nothing but the storage path: every call reads the disk afresh, and it
// never writes there. Files are read only when they are regular files,
// opened without blocking and bounded in size, so a FIFO or a file being
// written costs one failed read, never a wait.
//
// Ids that come out of file contents (a session's projectID, a message's
// id and sessionID, a project's id) name files and directories here. One
// that is not a single plain path component would lead outside the tree,
// so its record is skipped with a warning instead. Symbolic links below the
// storage root are followed as the watch follows them (a folder or record
// moved elsewhere and linked in its place), its path in the tree naming the
// record, but never into ~/.korvel (see followed()).

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "providers/opencode/records.hpp"
#include "util/file_io.hpp"
#include "util/timestamp.hpp"

namespace korvel::providers::opencode {

namespace fs = std::filesystem;
using database::UtcTime;

// One session rebuilt as the normalized transcript, with its summary.
struct ParsedSession {
    std::string session_id;
    std::string project_name;   // last component of the worktree, else "unknown"
    std::string jsonl_content;  // lines joined by "\n", none after the last (parse_session only)
    std::uint64_t transcript_bytes = 0;
    std::optional<UtcTime> start_time, end_time;
    std::optional<std::int64_t> duration_ms;
    std::uint64_t tool_count = 0;
    std::uint64_t file_count = 0;
    std::optional<OpenCodeTokens> tokens;
    std::optional<double> cost;
    std::string cwd;  // the project's worktree
};

// Bounds on what one conversion reads: one record file (a longer message
// or part is left out, with a warning naming it and its size), and all of
// them (records past these are left out, with one warning for the session).
inline constexpr std::uint64_t kRecordFileBytes = 64ull << 20;
inline constexpr std::uint64_t kSessionRecordBytes = 256ull << 20;
inline constexpr std::uint64_t kSessionRecords = 250'000;

// When a conversion gives up instead of reading on: past `give_up_bytes`
// of records or at `give_up_at` with ErrorCode::Busy (a quick attempt,
// whose session then goes to a reader with time), and when `stopped` says
// so with ErrorCode::Unavailable.
struct ConvertBounds {
    std::uint64_t give_up_bytes = UINT64_MAX;
    std::optional<std::chrono::steady_clock::time_point> give_up_at;
    std::function<bool()> stopped;
    // write_session: a part's text, url or tool output longer than this is
    // never held; it waits in an unnamed file beside the transcript.
    std::size_t divert_over = 1u << 20;
};

// Receives each "skipped record" warning.
using WarnSink = std::function<void(const std::string& message)>;
// The default sink: a WARN line in the "opencode" log.
void warn_in_provider_log(const std::string& message);

class OpenCodeParser {
public:
    explicit OpenCodeParser(fs::path storage, WarnSink warn = warn_in_provider_log);

    const fs::path& storage() const { return storage_; }

    // Every readable project record of project/, in listing order. A broken
    // file is named on standard error and skipped.
    Result<std::vector<OpenCodeProject>> get_all_projects() const;
    // The session ids (file stems) of session/<project id>/, unsorted.
    Result<std::vector<std::string>> get_sessions_for_project(const std::string& project_id) const;
    // The first session/<dir>/<id>.json; projectID defaults to <dir>.
    Result<OpenCodeSession> load_session(const std::string& session_id) const;
    static Result<OpenCodeProject> load_project_from_path(const fs::path& path);
    // The session of the message that holds a part file (its directory).
    std::optional<std::string> get_session_for_part(const fs::path& part_path) const;
    std::optional<std::string> get_project_for_session(const std::string& session_id) const;

    // The whole session as the normalized transcript, in memory. Reads
    // only; the first unreadable or invalid record fails the whole
    // conversion.
    Result<ParsedSession> parse_session(const std::string& session_id) const;
    // The same summary without the transcript (jsonl_content stays empty).
    Result<ParsedSession> summarize_session(const std::string& session_id) const;
    // The transcript written to `file` (replaced atomically), read and
    // written in pieces: memory holds the largest record and the entries'
    // order, never the whole text. Its pieces wait in an unnamed file in
    // the same directory.
    Result<ParsedSession> write_session(const std::string& session_id, const fs::path& file,
                                        const ConvertBounds& bounds = {}) const;

    // What a conversion has read so far.
    struct Collected;

private:
    struct RecordRead {
        std::string text;
        std::int64_t mtime_ns = 0;
        file_io::Fd fd;  // open, not read, when asked so
        std::uint64_t size = 0;
    };
    Result<std::optional<RecordRead>> read_bounded(const fs::path& file, const char* what,
                                                   const std::string& session_id, const ConvertBounds& bounds,
                                                   Collected& c, bool open_only = false) const;
    static strict_record::Source part_source(const RecordRead& r, const ConvertBounds& bounds);
    // The session's records read in order into `c`; the first unreadable or
    // invalid one fails.
    Status collect(const std::string& session_id, const ConvertBounds& bounds, Collected& c) const;

    enum class TreeEntry { Missing, Dir, File, Other, Link };
    // What `p` below the storage root is, through the links on the way that
    // are followed; Link when one is not.
    TreeEntry tree_entry(const fs::path& p) const;
    bool followed(const fs::path& link, struct stat& st) const;
    bool is_tree_dir(const fs::path& p) const;
    // There, and reached through no link that is not followed.
    bool present(const fs::path& p) const;
    Result<std::vector<std::string>> record_files(const fs::path& dir, std::size_t limit = SIZE_MAX) const;
    void warn(const std::string& message) const;

    fs::path storage_;
    WarnSink warn_;
};

// "a.json" and ".a.json" are record files; "a.JSON", "a.json.bak", ".json" are not.
bool is_record_file_name(const std::string& name);
// The record id of a record file name: the name without ".json".
std::string record_id(const std::string& name);
// The name of a project: the last component of its worktree, or "unknown".
std::string project_name_of(const std::string& worktree);

// A record time (epoch ms) as an instant, or nothing outside years 0 to 9999.
using database::time_from_millis;
// An instant as the transcript writes it: RFC 3339, "+00:00".
std::string format_entry_time(const UtcTime& t);

}  // namespace korvel::providers::opencode
