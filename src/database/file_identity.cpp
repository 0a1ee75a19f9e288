#include "database/file_identity.hpp"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel::database {
namespace {

fs::path wal_of(const fs::path& p) { return fs::path(p.native() + "-wal"); }

void detach_one(sqlite3* db) {
    if (!db) return;
    // No waiting for another program: the old file is ours alone, and a log
    // its readers hold is emptied below all the same.
    sqlite3_busy_timeout(db, 0);
    (void)sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    // Closing must not delete the log and index by their names.
    int persist = 1;
    (void)sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    // And the last close empties the log it keeps.
    (void)sqlite3_exec(db, "PRAGMA journal_size_limit = 0", nullptr, nullptr, nullptr);
}

}  // namespace

std::optional<FileIdentity> identity_of(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

OpenedFiles opened_files(const fs::path& path) { return {identity_of(path), identity_of(wal_of(path))}; }

bool still_at_path(const fs::path& path, const OpenedFiles& opened) {
    return opened.file && identity_of(path) == opened.file;
}

void close_detached(const fs::path& path, const OpenedFiles& opened, sqlite3* first, sqlite3* last) {
    detach_one(first);
    detach_one(last);
    if (first) sqlite3_close_v2(first);
    if (last) sqlite3_close_v2(last);
    if (!opened.wal) return;
    // The log the connections used, if it is still beside the path and holds
    // frames of the old file: emptied on its descriptor, checked to be it.
    int fd = ::open(wal_of(path).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && FileIdentity{st.st_dev, st.st_ino} == *opened.wal &&
        st.st_size > 0)
        (void)::ftruncate(fd, 0);
    ::close(fd);
}

}  // namespace korvel::database
