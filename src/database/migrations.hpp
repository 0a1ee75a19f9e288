#pragma once
// The schema of the session database, as an ordered list of numbered
// migrations. Both the native store and the window's SQL service apply this
// one list to the one file, with the same bookkeeping table.

#include <set>
#include <string>
#include <vector>

#include "error.hpp"

// The engine's handles, by name only; sqlite3.h is for the sources that call it.
struct sqlite3;

namespace korvel::database {

struct Migration {
    int version;
    std::string description;
    std::string sql;
};

// All migrations, in ascending version order. A script must never change
// once a database has applied it: its checksum is recorded.
const std::vector<Migration>& migrations();

// One row per applied migration lives here.
inline constexpr const char* kMigrationTable = "korvel_migrations";
// The per-provider upload counts the schema's triggers keep (migration 24).
inline constexpr const char* kUploadCountsTable = "upload_counts";
// The sessions, one row per recorded session file.
inline constexpr const char* kSessionsTable = "agent_sessions";
// What the last history scan read of each file, so a rescan need not open it again.
inline constexpr const char* kScannedFilesTable = "history_scan_files";

// Creates the bookkeeping table when missing and applies every migration it
// does not record, each in its own transaction. Refuses to run anything when
// the table records a failed migration, a version the list lacks, or a script
// whose checksum changed.
Status apply_migrations(sqlite3* db);

// The tables a database holds once the migrations of `versions` (known
// ones; others are skipped) have run, found by running them on an empty
// database in memory.
Result<std::set<std::string>> tables_made_by(const std::set<long long>& versions);

// SHA-384 of a migration script, as stored in the bookkeeping table.
std::string migration_checksum(const std::string& sql);

}  // namespace korvel::database
