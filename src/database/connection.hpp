#pragma once
// The process-wide connection to the session database, the application
// handle the store announces its changes through, and the texts of the
// store's errors.

#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "emitter.hpp"
#include "error.hpp"

namespace korvel::database {

namespace fs = std::filesystem;

// Shown by every store operation while no connection is open.
inline constexpr const char* kNoConnection = "Database not initialized";
inline constexpr const char* kNoRows = "Query returned no rows";

// $XDG_CONFIG_HOME (when absolute) or ~/.config, then
// com.korvel.desktop/korvel.db. Fails with "Invalid path: app_data" when no
// configuration directory can be found.
Result<fs::path> database_path();

// Opens the database (creating it and its directory when missing), brings
// its schema up to date and makes it the process-wide connection, replacing
// any earlier one.
Status init_database();

// Where store events go from now on.
void set_app_handle(AppHandle handle);

// The connection mutex, held. A holder that leaves by an exception marks the
// mutex poisoned for the rest of the run.
class DbLock {
public:
    DbLock(DbLock&& o) noexcept;
    DbLock& operator=(DbLock&&) = delete;
    ~DbLock();
    // Null while no connection is open.
    sqlite3* db() const;

private:
    friend Result<DbLock> lock_connection();
    friend Result<DbLock> get_db_connection();
    explicit DbLock(std::unique_lock<std::mutex> lk);
    std::unique_lock<std::mutex> lk_;
    int exceptions_at_entry_;
};

// Takes the mutex; a poisoned mutex fails with kNoConnection at once.
Result<DbLock> lock_connection();
// Takes the mutex; a poisoned one is retried twice, 100 ms apart (sleeping
// while holding it), before failing with kNoConnection.
Result<DbLock> get_db_connection();
// Both, and then fails with kNoConnection when no connection is open.
Result<DbLock> lock_open_connection();
Result<DbLock> get_open_connection();

// Sends one store event (payload: the id as a JSON string) when a handle is
// set. Call it while holding the connection. Returns false when nothing was
// sent because there is no usable handle; emit failures count as sent.
bool emit_store_event(const std::string& event, const std::string& id);

// Wall-clock now as epoch milliseconds.
std::int64_t now_millis();

}  // namespace korvel::database
