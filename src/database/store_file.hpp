#pragma once
// The session database file as found at start, before anything opens it
// for writing. A damaged file (not a database, malformed, failing its
// integrity check, or missing a table its migrations made) is moved aside with
// its journal files and a new store is started in its place; the sessions
// are then recorded again from their files by the start-up catch-up. A file
// written by a newer version of the program is never moved, changed or
// written: the store stays closed for the run.

#include <filesystem>
#include <string>
#include <vector>

#include "json/json_util.hpp"

#include "error.hpp"

namespace korvel::database {

namespace fs = std::filesystem;

enum class StoreFileState {
    Usable,   // missing, or a database of ours that passes its checks
    Empty,    // 0 bytes: a new store is started in it
    Damaged,  // moved aside: `kept` names it, `cause` says why
    Newer,    // written by a newer version: left alone, not opened
    Stuck,    // damaged and could not be moved aside: not opened, tried again
};

struct StoreFileCheck {
    StoreFileState state = StoreFileState::Usable;
    fs::path path;
    std::string cause;       // Damaged, Stuck: what is wrong with the file (Stuck: and why it stays)
    fs::path kept;           // Damaged: where the old file is now
    bool kept_journal = false;  // Damaged: its -wal, -shm or -journal went with it
    long long version = 0;   // Newer: the highest migration the file records
    // Usable: companions beside the good file that were not the engine's
    // (garbage -wal, -shm or -journal), kept aside where these name.
    std::vector<fs::path> kept_companions;
    // Usable, Empty: companions this process could not write that held
    // nothing the file needs (an empty log, the log's index), kept aside
    // where these name (notice kind "set-aside").
    std::vector<fs::path> unwritable_companions;
    // Usable, Empty, Damaged: a write-ahead log (with its index) that was
    // not written for this file, kept aside here unplayed (notice kind
    // "set-aside"); `foreign_log_cause` says what it was.
    fs::path foreign_log;
    std::string foreign_log_cause;
    // Whether the store may be opened on `path` now.
    bool may_open() const {
        return state == StoreFileState::Usable || state == StoreFileState::Empty || state == StoreFileState::Damaged;
    }
};

// Looks at the file read-only and, when it is damaged, moves it (and its
// -wal, -shm and -journal, whatever they hold) aside as
// "<name>.damaged-<time>". Companions of a good file that the engine would
// not take as its own are kept aside alone, unless another process has the
// file open. A file that
// cannot be judged (locked, unreadable) counts as usable: opening it then
// reports what is wrong.
// The suffixes of the write-ahead log and its index beside `path` that this
// process cannot write, whatever they hold: the engine would open them
// read-only and fail every write. The index, and a log that holds nothing,
// can be set aside.
std::vector<const char*> unwritable_log_files(const fs::path& path);

StoreFileCheck check_store_file(const fs::path& path);

// A file found damaged while it was used (`cause`: what the engine said),
// no connection to it open any more: moved aside as check_store_file moves
// a damaged file, Damaged, or Stuck when it cannot be moved.
StoreFileCheck set_aside_damaged(const fs::path& path, std::string cause);

// The one log line a check calls for (none when the file was usable).
// Logging must be set up.
void log_store_file_check(const StoreFileCheck& check);

// What the window shows about the store at start: {"kind", "message",
// "file", "keptFile"}, kind "damaged", "newer", "unusable" or "set-aside"
// (unwritable companions kept aside); null when there is nothing to tell.
ojson store_notice(const StoreFileCheck& check);
// Why a store that is there could not be opened for writing.
inline constexpr const char* kFileReadOnly = "the file is read-only";
inline constexpr const char* kFolderReadOnly = "the folder it is in is read-only";

// The store could not be opened for another reason: kind "unavailable",
// and "cause", what the user can act on: "held" (another program has it),
// "read-only-file", "read-only-folder", "disk-full", or null;
// `retried`: it is tried again in the background.
ojson store_unavailable_notice(const fs::path& path, const std::string& error, bool retried = false,
                               ErrorCode code = ErrorCode::Other);

// What happened to the store's file while the program ran.
enum class StoreChange {
    Removed,   // nothing at the path
    Replaced,  // another file at the path
    Moved,     // moved away, a link to it left at the path, and followed
};
// The store's file changed while the program ran: kind "replaced". `now`:
// the notice of the check of what is at the path now, when it has one (a
// damaged or newer file); it is kept, its message saying first what
// happened.
ojson store_replaced_notice(const fs::path& path, StoreChange change, const ojson& now);

// The event that carries a notice to the window.
inline constexpr const char* kStoreNoticeEvent = "store-notice";

}  // namespace korvel::database
