#pragma once
// The session database is the file at its path, not the file a connection
// opened once: a file removed, or replaced by a rename (a restore, a sync
// tool), leaves a connection writing into a file nobody will read, while its
// write-ahead log and index keep their names beside whatever is at the path
// now, and the engine would play that log into the new file at its next open.
// Every connection to the file (the native store's, the interface's, the
// window's SQL service) checks the file's identity and, once it changed,
// closes with close_detached.

#include <sys/types.h>

#include <filesystem>
#include <optional>

struct sqlite3;

namespace korvel::database {

namespace fs = std::filesystem;

// Which file a path names: the same identity is the same file, whatever
// its name.
struct FileIdentity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The regular file the path names now (links followed); none when it is
// missing or not a regular file.
std::optional<FileIdentity> identity_of(const fs::path& path);

// What a connection opened: the database file and its write-ahead log.
struct OpenedFiles {
    std::optional<FileIdentity> file, wal;
};
// Taken right after a connection opened `path` and read from it in WAL mode.
OpenedFiles opened_files(const fs::path& path);

// Whether `path` still names the file that was opened.
bool still_at_path(const fs::path& path, const OpenedFiles& opened);

// Closes connections to a file no longer at `path` (in this order; the last
// one's log is checkpointed into the old file, which completes it wherever it
// went) so that nothing of theirs reaches what is at the path now: the log is
// emptied, never deleted by name (the names may be another file's by now),
// and a log still beside the path that is theirs and holds frames is emptied
// too. Connections may be null.
void close_detached(const fs::path& path, const OpenedFiles& opened, sqlite3* first, sqlite3* last);

}  // namespace korvel::database
