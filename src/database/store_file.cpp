#include "database/store_file.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "database/migrations.hpp"
#include "database/sql_guard.hpp"
#include "database/sqlite_util.hpp"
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

Finding inspect_database(const fs::path& path) {
    sqlite3* raw = nullptr;
    // Read-only: a file of a newer version must stay as it is, byte for byte.
    int rc = sqlite3_open_v2(read_only_uri(path).c_str(), &raw,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    if (rc != SQLITE_OK) return says_damaged(rc) ? damaged(engine_error(raw, rc)) : usable();
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 5000);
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

    auto check = first_column(raw, "PRAGMA quick_check(1)");
    if (check.rc != SQLITE_OK) return says_damaged(check.rc) ? damaged(check.error) : usable();
    if (check.values.empty() || check.values[0] != "ok")
        return damaged("quick check: " + (check.values.empty() ? std::string("no answer") : check.values[0]));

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

}  // namespace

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
        found = inspect_database(path);
    } else {
        found = inspect_database(path);
    }
    out.state = found.state;
    out.cause = std::move(found.cause);
    out.version = found.version;
    if (out.state != StoreFileState::Damaged) return out;

    out.kept = file_io::aside_path(path, "damaged");
    if (auto why = move_aside(path, out.kept, out.kept_journal)) {
        out.state = StoreFileState::Stuck;
        out.cause += "; " + *why;
        out.kept.clear();
    }
    return out;
}

void log_store_file_check(const StoreFileCheck& c) {
    std::string file = path_text(c.path);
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
                                                  "); nothing is recorded: " + file);
            return;
    }
}

ojson store_notice(const StoreFileCheck& c) {
    ojson n = ojson::object();
    std::string file = path_text(c.path);
    switch (c.state) {
        case StoreFileState::Usable:
        case StoreFileState::Empty: return nullptr;
        case StoreFileState::Damaged:
            n["kind"] = "damaged";
            n["message"] = "The session database was damaged (" + c.cause +
                           "). It was kept aside and a new one started: sessions are being recorded again from "
                           "their files. Ratings, summaries and upload state stay in the kept file.";
            break;
        case StoreFileState::Newer:
            n["kind"] = "newer";
            n["message"] =
                "The session database was written by a newer version of Korvel Desktop. It is left as it is and "
                "nothing is recorded by this version: update Korvel Desktop to go on recording.";
            break;
        case StoreFileState::Stuck:
            n["kind"] = "unusable";
            n["message"] = "The session database is damaged (" + c.cause + ") and could not be moved aside: nothing is recorded.";
            break;
    }
    n["file"] = file;
    n["keptFile"] = c.kept.empty() ? ojson(nullptr) : ojson(path_text(c.kept));
    return n;
}

ojson store_unavailable_notice(const fs::path& path, const std::string& error) {
    ojson n = ojson::object();
    n["kind"] = "unavailable";
    n["message"] = "The session database could not be opened (" + error + "): nothing is recorded.";
    n["file"] = path_text(path);
    n["keptFile"] = nullptr;
    return n;
}

}  // namespace korvel::database
