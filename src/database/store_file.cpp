#include "database/store_file.hpp"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "database/migrations.hpp"
#include "database/sql_guard.hpp"
#include "database/sqlite_util.hpp"
#include "database/wal_stamp.hpp"
#include "error.hpp"
#include "logging.hpp"
#include "util/file_io.hpp"
#include "util/paths.hpp"

namespace korvel::database {
namespace {

constexpr const char* kLog = "database";
// Beside the database, SQLite keeps these; they belong to it and move with it.
constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};

fs::path with_suffix(const fs::path& p, const char* suffix) { return fs::path(p.native() + suffix); }

long long latest_known_version() {
    long long v = 0;
    for (const auto& m : migrations()) v = std::max<long long>(v, m.version);
    return v;
}

// What a look at the file found; nothing is changed by it.
struct Finding {
    StoreFileState state = StoreFileState::Usable;
    std::string cause;
    long long version = 0;
};

Finding usable() { return {}; }
Finding damaged(std::string cause) { return {StoreFileState::Damaged, std::move(cause), 0}; }

// The engine says the file is not, or no longer, a database of any kind.
// Anything else (busy, locked, I/O, permissions) says nothing about the
// file's content, and is left for the store's own open to report.
bool says_damaged(int rc) {
    int primary = rc & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

struct Rows {
    std::vector<std::string> values;
    int rc = SQLITE_OK;
    std::string error;
};

// The first column of every row of `sql` as text.
Rows first_column(sqlite3* db, const char* sql) {
    Rows out;
    sqlite3_stmt* st = nullptr;
    out.rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    if (out.rc == SQLITE_OK) {
        while ((out.rc = sqlite3_step(st)) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(st, 0);
            out.values.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
        }
        if (out.rc == SQLITE_DONE) out.rc = SQLITE_OK;
    }
    if (out.rc != SQLITE_OK) out.error = engine_error(db, out.rc);
    sqlite3_finalize(st);
    return out;
}

// The file as a URI that opens it read-only. A wal-index (-shm) found
// beside it is read as it is, so what is kept aside is what was found;
// without one the engine makes one (and an empty -wal) to read a file in
// WAL mode, which leaves the database file itself as it was.
std::string read_only_uri(const fs::path& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file:";
    for (unsigned char ch : path.native()) {
        if (std::isalnum(ch) || ch == '/' || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
            out += static_cast<char>(ch);
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    struct stat st;
    bool has_index = ::lstat(with_suffix(path, "-shm").c_str(), &st) == 0;
    return out + (has_index ? "?mode=ro&readonly_shm=1" : "?mode=ro");
}

bool holds_something(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_size > 0);
}

bool present(const fs::path& p);
bool in_use(const fs::path& path);

// How a file this process cannot write is read without making its log and
// index: they would get the file's mode, and stay unwritable once the file
// is writable. Alone it is read as it is (immutable: nothing beside it is
// looked for); with both its log and index there, through them. Empty: it
// cannot be read without making one, and is not judged now.
std::optional<std::string> unwritable_uri(const fs::path& path) {
    const bool wal = holds_something(with_suffix(path, "-wal")), index = present(with_suffix(path, "-shm"));
    if (wal && index) return read_only_uri(path);
    if (wal || index || holds_something(with_suffix(path, "-journal")) || in_use(path)) return std::nullopt;
    return read_only_uri(path) + "&immutable=1";
}

bool writable(const fs::path& p) { return ::faccessat(AT_FDCWD, p.c_str(), W_OK, AT_EACCESS) == 0; }

Finding inspect_database(const fs::path& path) {
    std::lock_guard opening(store_open_mutex());
    std::string uri = read_only_uri(path);
    if (!writable(path)) {
        auto ro = unwritable_uri(path);
        if (!ro) return usable();  // its open reports it as read-only
        uri = std::move(*ro);
    }
    sqlite3* raw = nullptr;
    // Read-only: a file of a newer version must stay as it is, byte for byte.
    int rc = sqlite3_open_v2(uri.c_str(), &raw,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    if (rc != SQLITE_OK) return says_damaged(rc) ? damaged(engine_error(raw, rc)) : usable();
    sqlite3_extended_result_codes(raw, 1);
    // A file another program holds cannot be judged now: it counts as
    // usable, its open fails as busy and is retried, which checks again.
    sqlite3_busy_timeout(raw, 100);
    harden_connection(raw);

    auto schema = first_column(raw, "SELECT name FROM sqlite_master WHERE type = 'table'");
    if (schema.rc != SQLITE_OK) return says_damaged(schema.rc) ? damaged(schema.error) : usable();
    std::set<std::string> tables(schema.values.begin(), schema.values.end());

    std::set<long long> applied;
    if (tables.count(kMigrationTable)) {
        auto versions = first_column(raw, "SELECT version FROM korvel_migrations");
        if (versions.rc != SQLITE_OK) return says_damaged(versions.rc) ? damaged(versions.error) : usable();
        for (const auto& v : versions.values) {
            long long n = 0;
            try {
                n = std::stoll(v);
            } catch (...) {
                return damaged("the migration table holds \"" + v + "\"");
            }
            applied.insert(n);
        }
        // Judged before the file's content: a newer schema is never ours to repair.
        if (!applied.empty() && *applied.rbegin() > latest_known_version())
            return {StoreFileState::Newer, {}, *applied.rbegin()};
    }

    // The whole check: an index that lost a row of its table fails only it,
    // and would fail the program's statements later.
    auto check = first_column(raw, "PRAGMA integrity_check(1)");
    if (check.rc != SQLITE_OK) return says_damaged(check.rc) ? damaged(check.error) : usable();
    if (check.values.empty() || check.values[0] != "ok")
        return damaged("integrity check: " + (check.values.empty() ? std::string("no answer") : check.values[0]));

    if (!tables.count(kMigrationTable)) {
        // A database with nothing in it is a new store, not a damaged one.
        std::erase_if(tables, [](const std::string& t) { return t.rfind("sqlite_", 0) == 0; });
        if (tables.empty()) return usable();
        return damaged("no table " + std::string(kMigrationTable));
    }
    auto expected = tables_made_by(applied);
    if (!expected) return usable();  // ours to fix, not the file's fault
    for (const auto& t : *expected)
        if (!tables.count(t)) return damaged("no table " + t);
    return usable();
}

// Moves the file and its companions aside; on failure puts back what was
// moved and returns the cause. The companions go first: a journal left
// beside the new store would be played into it.
std::optional<std::string> move_aside(const fs::path& path, const fs::path& kept, bool& moved_journal) {
    std::vector<std::pair<fs::path, fs::path>> moved;
    auto undo = [&] {
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) (void)::rename(it->second.c_str(), it->first.c_str());
    };
    for (const char* suffix : kCompanions) {
        fs::path from = with_suffix(path, suffix), to = with_suffix(kept, suffix);
        struct stat st;
        if (::lstat(from.c_str(), &st) != 0) continue;
        if (::rename(from.c_str(), to.c_str()) != 0) {
            std::string why = "cannot move " + path_text(from) + ": " + errno_text(errno);
            undo();
            return why;
        }
        moved.emplace_back(from, to);
    }
    if (::rename(path.c_str(), kept.c_str()) != 0) {
        std::string why = "cannot move " + path_text(path) + ": " + errno_text(errno);
        undo();
        return why;
    }
    file_io::sync_dir(path.parent_path());
    moved_journal = !moved.empty();
    return std::nullopt;
}

// The first bytes of a file; fewer when it is shorter or cannot be read.
std::string head_of(const fs::path& path, std::size_t n) {
    std::string out(n, '\0');
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return {};
    ssize_t got = ::pread(fd, out.data(), n, 0);
    ::close(fd);
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
}

// Whether another process holds a lock on the file's lock bytes: the
// engine's own range of the database file, or the wal-index's "in use"
// byte. Such files are live: nothing beside them is moved.
bool locked_by_another(const fs::path& path, off_t start, off_t len) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    bool held = ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

bool in_use(const fs::path& path) {
    constexpr off_t kPendingByte = 0x40000000;  // and the reserved and shared bytes after it
    return locked_by_another(path, kPendingByte, 2 + 510) || locked_by_another(with_suffix(path, "-shm"), 120, 9);
}

std::uint32_t big_endian32(const std::string& b, std::size_t at) {
    return (std::uint32_t(static_cast<unsigned char>(b[at])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(b[at + 2])) << 8) | std::uint32_t(static_cast<unsigned char>(b[at + 3]));
}

bool is_empty_file(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
}

bool present(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// A companion the engine would read as its own: a write-ahead log, its
// index, or a rollback journal that starts as the engine writes them. An
// empty one is fine (the engine starts it anew).
bool companion_is_sound(const fs::path& path, const char* suffix) {
    fs::path p = with_suffix(path, suffix);
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || (S_ISREG(st.st_mode) && st.st_size == 0)) return true;
    if (!S_ISREG(st.st_mode)) return false;
    std::string suffix_text = suffix;
    if (suffix_text == "-wal") {
        std::string h = head_of(p, 32);
        if (h.size() < 32) return false;
        std::uint32_t magic = big_endian32(h, 0);
        return (magic == 0x377f0682 || magic == 0x377f0683) && big_endian32(h, 4) == 3007000;
    }
    if (suffix_text == "-shm") {
        // The engine starts an index by cutting the file to 3 bytes; a full
        // disk may stop it there, before its header.
        if (st.st_size <= 3) return true;
        // Two copies of one header, in the machine's byte order; version 3007000.
        std::string h = head_of(p, 96);
        if (h.size() < 96) return false;
        std::uint32_t version;
        std::memcpy(&version, h.data(), 4);
        return version == 3007000 && h.compare(0, 48, h, 48, 48) == 0;
    }
    // -journal: its magic, or a header zeroed by the engine (not hot).
    static const char magic[8] = {'\xd9', '\xd5', '\x05', '\xf9', '\x20', '\xa1', '\x63', '\xd7'};
    std::string h = head_of(p, 8);
    return h.size() == 8 && (std::memcmp(h.data(), magic, 8) == 0 || h == std::string(8, '\0'));
}

// Renames each companion named by its suffix to `<name>.<tag>-<time>`;
// returns where they are now, `why` saying what could not be moved.
std::vector<fs::path> move_companions_aside(const fs::path& path, const std::vector<const char*>& suffixes,
                                            const char* tag, std::string& why) {
    std::vector<fs::path> kept;
    for (const char* suffix : suffixes) {
        fs::path from = with_suffix(path, suffix);
        fs::path to = file_io::aside_path(from, tag);
        if (::rename(from.c_str(), to.c_str()) != 0) {
            why = "cannot move " + path_text(from) + ": " + errno_text(errno);
            continue;
        }
        kept.push_back(std::move(to));
    }
    if (!kept.empty()) file_io::sync_dir(path.parent_path());
    return kept;
}

// A good main file's companions that are not the engine's, kept aside (never
// deleted) so that the file opens; a -wal goes with its index, which
// describes it alone. Returns where they are now; `why` says what failed.
std::vector<fs::path> keep_aside_foreign_companions(const fs::path& path, std::string& why) {
    std::vector<const char*> foreign;
    bool wal_bad = !companion_is_sound(path, "-wal");
    if (wal_bad) foreign.push_back("-wal");
    if ((wal_bad && present(with_suffix(path, "-shm")) && !is_empty_file(with_suffix(path, "-shm"))) ||
        !companion_is_sound(path, "-shm"))
        foreign.push_back("-shm");
    if (!companion_is_sound(path, "-journal")) foreign.push_back("-journal");
    return move_companions_aside(path, foreign, "damaged", why);
}

// Companions of a writable main file that this process cannot write and
// that hold nothing the file needs: an empty log, the log's index (made
// again from the log), an empty or finished rollback journal. The engine would
// open them read-only and fail every write; a run with other rights, or an
// earlier look at a read-only file, leaves them so. Kept aside (never
// deleted); one that holds frames stays, and the open reports it.
bool unwritable_file(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !writable(p);
}

std::vector<fs::path> keep_aside_unwritable_companions(const fs::path& path, std::string& why) {
    std::vector<const char*> aside;
    // The index is made again from the log, whatever the log holds; a log
    // with frames is needed to read the file.
    for (const char* suffix : unwritable_log_files(path))
        if (std::strcmp(suffix, "-shm") == 0 || !holds_something(with_suffix(path, "-wal"))) aside.push_back(suffix);
    if (unwritable_file(with_suffix(path, "-journal")) && (!holds_something(with_suffix(path, "-journal")) ||
                                                           head_of(with_suffix(path, "-journal"), 8) == std::string(8, '\0')))
        aside.push_back("-journal");
    return move_companions_aside(path, aside, "unwritable", why);
}

// A log beside the file that was not written for it (wal_stamp.hpp) is set
// aside with its index before the engine can play it into the file.
void keep_aside_foreign_log(const fs::path& path, StoreFileCheck& out, std::string& why) {
    // Beside the path only: a linked file's log is beside what it leads to.
    if (!present(with_suffix(path, "-wal"))) return;
    std::optional<std::string> what;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // The engine reads the log beside the file the link leads to: one
        // beside the link is never played, and would be into a file put back
        // in the link's place. (An emptied one is what a move leaves.)
        if (!holds_something(with_suffix(path, "-wal"))) return;
        what = "lies beside a link to it, where the engine never reads it";
    } else {
        what = wal_stamp::foreign_log(path);
    }
    if (!what) return;
    std::vector<const char*> log{"-wal"};
    if (present(with_suffix(path, "-shm"))) log.push_back("-shm");
    auto kept = move_companions_aside(path, log, "foreign", why);
    if (kept.empty()) return;
    out.foreign_log = kept.front();
    out.foreign_log_cause = *what;
}

constexpr char kHeader[] = "SQLite format 3";  // and its NUL: 16 bytes

// Moves a damaged file aside with its companions; one that cannot be
// moved is Stuck, the folder saying where it lies.
void set_aside(StoreFileCheck& out) {
    out.kept = file_io::aside_path(out.path, "damaged");
    if (auto why = move_aside(out.path, out.kept, out.kept_journal)) {
        out.state = StoreFileState::Stuck;
        out.cause += "; " + *why;
        out.kept.clear();
    }
}

}  // namespace

std::vector<const char*> unwritable_log_files(const fs::path& path) {
    std::vector<const char*> out;
    for (const char* suffix : {"-wal", "-shm"})
        if (unwritable_file(with_suffix(path, suffix))) out.push_back(suffix);
    return out;
}

StoreFileCheck check_store_file(const fs::path& path) {
    StoreFileCheck out;
    out.path = path;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return out;  // missing: a new store; other errors: the open reports them
    Finding found;
    struct stat target;
    if (::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) {
        found = damaged(S_ISLNK(st.st_mode) ? "a symbolic link to no regular file" : "not a regular file");
    } else if (target.st_size == 0) {
        // Its content may still be in the write-ahead log alone.
        struct stat wal;
        if (::stat(with_suffix(path, "-wal").c_str(), &wal) != 0 || wal.st_size == 0) {
            out.state = StoreFileState::Empty;
            return out;
        }
        if (!in_use(path)) {
            std::string why;
            keep_aside_foreign_log(path, out, why);
            if (!why.empty()) out.cause = why;
            if (!out.foreign_log.empty()) {
                // What is left is an empty file: a new store is started in it.
                out.state = StoreFileState::Empty;
                return out;
            }
        }
        found = inspect_database(path);
    } else if (std::string h = head_of(path, 16); h.size() == 16 && h.compare(0, 16, std::string(kHeader, 16)) != 0) {
        // Not a database whatever lies beside it: the engine would stop at
        // the companions (a journal it cannot play, an index it waits on)
        // before it read this.
        found = damaged("file is not a database");
    } else {
        if (!in_use(path)) {
            std::string why;
            out.kept_companions = keep_aside_foreign_companions(path, why);
            keep_aside_foreign_log(path, out, why);
            // Only once the file itself can be written: until then they
            // make no difference.
            if (writable(path)) out.unwritable_companions = keep_aside_unwritable_companions(path, why);
            if (!why.empty()) out.cause = why;
        }
        found = inspect_database(path);
    }
    if (!out.cause.empty() && found.state == StoreFileState::Usable) found.cause = out.cause;
    out.state = found.state;
    out.cause = std::move(found.cause);
    out.version = found.version;
    if (out.state != StoreFileState::Damaged) return out;

    set_aside(out);
    return out;
}

StoreFileCheck set_aside_damaged(const fs::path& path, std::string cause) {
    StoreFileCheck out;
    out.path = path;
    out.state = StoreFileState::Damaged;
    out.cause = std::move(cause);
    set_aside(out);
    return out;
}

namespace {

std::string foreign_log_text(const StoreFileCheck& c) {
    return "The write-ahead log beside the session database " + c.foreign_log_cause +
           ". Played into the database it would have undone or damaged it, so it was set aside unplayed and kept at " +
           path_text(c.foreign_log) +
           ". The database is used as it is: sessions missing from it are recorded again from their files; ratings, "
           "AI summaries and upload state written only in that log are not in it.";
}

std::string paths_text(const std::vector<fs::path>& paths) {
    std::string out;
    for (const auto& p : paths) out += (out.empty() ? "" : ", ") + path_text(p);
    return out;
}

}  // namespace

void log_store_file_check(const StoreFileCheck& c) {
    std::string file = path_text(c.path);
    if (!c.kept_companions.empty())
        (void)logging::log_provider_event(kLog, logging::Level::Warn,
                                          "⚠ Files beside the session database were not its own; kept as " +
                                              paths_text(c.kept_companions) + ", and the database opened without them: " +
                                              file);
    if (!c.unwritable_companions.empty())
        (void)logging::log_provider_event(kLog, logging::Level::Warn,
                                          "⚠ Files beside the session database could not be written and held nothing; "
                                          "kept as " + paths_text(c.unwritable_companions) +
                                              ", and the database opened without them: " + file);
    if (!c.foreign_log.empty())
        (void)logging::log_provider_event(kLog, logging::Level::Warn,
                                          "⚠ The write-ahead log beside the session database " + c.foreign_log_cause +
                                              "; kept unplayed as " + path_text(c.foreign_log) + ": " + file);
    switch (c.state) {
        case StoreFileState::Usable: return;
        case StoreFileState::Empty:
            (void)logging::log_provider_event(kLog, logging::Level::Info,
                                              "The session database was empty (0 bytes); a new one is started in it: " + file);
            return;
        case StoreFileState::Damaged:
            (void)logging::log_provider_event(
                kLog, logging::Level::Warn,
                "⚠ The session database was damaged (" + c.cause + "); kept as " + path_text(c.kept) +
                    (c.kept_journal ? " with its journal files" : "") + ", and a new one started at " + file +
                    "; sessions are recorded again from their files");
            return;
        case StoreFileState::Newer:
            (void)logging::log_provider_event(
                kLog, logging::Level::Warn,
                "⚠ The session database was written by a newer version of Korvel Desktop (migration " +
                    std::to_string(c.version) + ", this version knows up to " + std::to_string(latest_known_version()) +
                    "); it is left as it is and nothing is recorded: " + file);
            return;
        case StoreFileState::Stuck:
            (void)logging::log_provider_event(kLog, logging::Level::Error,
                                              "✗ The session database is damaged (" + c.cause +
                                                  "); nothing is recorded until its folder can be written, "
                                                  "and it is tried again: " + file);
            return;
    }
}

ojson store_notice(const StoreFileCheck& c) {
    ojson n = ojson::object();
    std::string file = path_text(c.path);
    switch (c.state) {
        case StoreFileState::Usable:
        case StoreFileState::Empty:
            if (!c.foreign_log.empty()) {
                n["kind"] = "set-aside";
                n["message"] = foreign_log_text(c);
                n["file"] = file;
                n["keptFile"] = path_text(c.foreign_log);
                return n;
            }
            if (c.unwritable_companions.empty()) return nullptr;
            n["kind"] = "set-aside";
            n["message"] = "Files beside the session database could not be written (left by a run with other rights, "
                           "or while the database was read-only). They held nothing and were set aside, so the "
                           "database is recorded into again: " + paths_text(c.unwritable_companions) + ".";
            n["file"] = file;
            n["keptFile"] = path_text(c.unwritable_companions.front());
            return n;
        case StoreFileState::Damaged:
            n["kind"] = "damaged";
            n["message"] = "The session database was damaged (" + c.cause +
                           "). It was kept aside and a new one started: sessions are being recorded again from "
                           "their files. Ratings, AI summaries and upload state of the old sessions could not be brought back; "
                           "the damaged file is kept at " + path_text(c.kept) + "." +
                           (c.foreign_log.empty() ? std::string() : " " + foreign_log_text(c));
            break;
        case StoreFileState::Newer:
            n["kind"] = "newer";
            n["message"] =
                "The session database was written by a newer version of Korvel Desktop. It is left as it is and "
                "nothing is recorded by this version: update Korvel Desktop to go on recording.";
            break;
        case StoreFileState::Stuck:
            n["kind"] = "unusable";
            n["message"] = "The session database is damaged (" + c.cause +
                           ") and could not be moved aside: nothing is recorded for now. Make " +
                           path_text(c.path.parent_path()) +
                           " writable (a read-only mount: remount it read-write); the damaged file is then kept "
                           "aside and a new one started by itself, as it is tried again in the background.";
            break;
    }
    n["file"] = file;
    n["keptFile"] = c.kept.empty() ? ojson(nullptr) : ojson(path_text(c.kept));
    return n;
}

ojson store_unavailable_notice(const fs::path& path, const std::string& error, bool retried, ErrorCode code) {
    ojson n = ojson::object();
    n["kind"] = "unavailable";
    if (code == ErrorCode::Busy) n["cause"] = "held";
    else if (code == ErrorCode::NoSpace) n["cause"] = "disk-full";
    else if (error == kFileReadOnly) n["cause"] = "read-only-file";
    else if (error == kFolderReadOnly) n["cause"] = "read-only-folder";
    else n["cause"] = nullptr;
    n["message"] = "The session database could not be opened (" + error + "): nothing is recorded" +
                   (retried ? " for now. It is tried again in the background, and recording starts as soon as it opens."
                            : ".");
    n["file"] = path_text(path);
    n["keptFile"] = nullptr;
    return n;
}

ojson store_replaced_notice(const fs::path& path, StoreChange change, const ojson& now) {
    std::error_code ec;
    const fs::path target = change == StoreChange::Moved ? fs::canonical(path, ec) : fs::path();
    const std::string what =
        change == StoreChange::Removed    ? "The session database was removed while Korvel Desktop was running."
        : change == StoreChange::Replaced ? "The session database was replaced by another file while Korvel Desktop was running."
                                          : "The session database was moved to " + path_text(target) +
                                                " while Korvel Desktop was running, and a link to it left in its place.";
    if (now.is_object()) {
        ojson n = now;
        n["message"] = what + " " + now.value("message", std::string());
        return n;
    }
    ojson n = ojson::object();
    n["kind"] = "replaced";
    switch (change) {
        case StoreChange::Removed:
            n["message"] = what + " A new one was started in its place: sessions are being recorded again from their "
                                  "files. Ratings, AI summaries and upload state of the old sessions could not be "
                                  "brought back.";
            break;
        case StoreChange::Replaced:
            n["message"] = what + " The file now in its place is used, and sessions are being recorded again from "
                                  "their files into it. Everything written up to the replacement was completed in the "
                                  "old file and stays there, wherever it went: ratings, AI summaries and upload state "
                                  "kept only in it are not in the file now used.";
            break;
        case StoreChange::Moved:
            n["message"] = what + " Everything written before the move was kept: it was written into the moved file, "
                                  "which is used from now on.";
            break;
    }
    n["file"] = path_text(path);
    n["keptFile"] = nullptr;
    return n;
}

}  // namespace korvel::database
