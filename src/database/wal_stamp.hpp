#pragma once
// Which file the write-ahead log beside the session database was written
// for. The engine plays any log it finds beside a file into it; after a
// crash, a log left beside a file restored from a backup (renamed or copied
// over it) or a log of another store would be played into a file it does
// not belong to, undoing the restore or corrupting it. So the host keeps a
// stamp beside the file ("<name>-stamp"): the file's identity (device,
// inode, size, change time: a rename gives a new inode, a copy over it a new
// change time), the log's identity and its salts (new salts each time the
// log starts over), and whether the last connection closed with no log
// left. It is written when a connection opens, around each checkpoint (the
// only writes to the file itself), when the log starts over, and at the
// last close; every connection of this process to the file keeps it
// (attach), and the engine's own periodic checkpoint is replaced by one
// that stamps.

#include <filesystem>
#include <optional>
#include <string>

struct sqlite3;

namespace korvel::database::wal_stamp {

namespace fs = std::filesystem;

// The stamp's file beside `path`.
fs::path stamp_path(const fs::path& path);

// Stamps `path` as `db`'s (opened in WAL mode) and keeps the stamp while
// the connection commits. Call detach(path) once it is closed.
void attach(sqlite3* db, const fs::path& path);
// A connection attached to `path` was closed. The last one to close, with
// no log left behind, stamps the file as closed cleanly. `stamp`: false
// when the file at the path is no longer the one the connection had.
void detach(const fs::path& path, bool stamp = true);

// A checkpoint of `db` (mode: SQLITE_CHECKPOINT_*), stamped before (a
// crash during it leaves the file changed by its own log) and after.
// Returns the engine's result code.
int checkpoint(sqlite3* db, const fs::path& path, int mode);

// The log beside `path` holds frames that were not written for the file at
// `path`: what it is, in words that finish "The log beside the session
// database ...". Nothing when the log is the file's, holds nothing, or
// there is no stamp to judge by (a store from before stamps).
std::optional<std::string> foreign_log(const fs::path& path);

}  // namespace korvel::database::wal_stamp
