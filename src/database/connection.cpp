/*
 * Keeps one SQLite connection and one application handle for the whole process, each behind its
 * own mutex and poisoned flag. init_database opens and migrates the file, then swaps the result
 * into the connection slot; the lock functions hand out a DbLock, which holds the mutex while a
 * caller uses the pointer from db(). A DbLock left by an exception sets the flag, and nothing here
 * clears it, so later lock calls fail.
 */
#include "database/connection.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <thread>

#include "settings.hpp"
#include "database/migrations.hpp"
#include "database/sqlite_util.hpp"
#include "logging.hpp"
#include "util/ids.hpp"

namespace korvel::database {
namespace {

struct ConnectionSlot {
    std::mutex mu;
    sqlite3* db = nullptr;  // guarded by mu
    bool poisoned = false;  // guarded by mu
};

ConnectionSlot& slot() {
    static ConnectionSlot* s = new ConnectionSlot();  // lives until exit; never closed
    return *s;
}

struct HandleSlot {
    std::mutex mu;
    AppHandle handle;
    bool poisoned = false;
};

HandleSlot& handle_slot() {
    static HandleSlot* s = new HandleSlot();
    return *s;
}


// The page's SQL runs on this connection: it may not reach other files.
int authorizer(void*, int action, const char*, const char*, const char*, const char*) {
    if (action == SQLITE_ATTACH || action == SQLITE_DETACH) return SQLITE_DENY;
    return SQLITE_OK;
}

Result<sqlite3*> open_connection(const fs::path& path) {
    sqlite3* db = nullptr;
    // Without SQLite's own mutex a connection must not be used by two threads at once; the slot's
    // mutex keeps that rule once the connection is installed.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = engine_error(db, rc);
        sqlite3_close(db);
        return err(msg);
    }
    auto fail = [&](const std::string& msg) -> Result<sqlite3*> {
        sqlite3_close(db);
        return err(msg);
    };
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    int on = 0;
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &on);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &on);
    sqlite3_set_authorizer(db, authorizer, nullptr);
    // SQLite keeps this setting per connection and ignores it inside a transaction, so it comes
    // before the migrations. Without it the ON DELETE CASCADE of session_assessments does nothing.
    if (auto s = exec_sql(db, "PRAGMA foreign_keys = ON"); !s) return fail(s.error());
    // The headless host has no SQL service of its own to migrate the file.
    if (auto s = apply_migrations(db); !s) return fail(s.error());
    return db;
}

}  // namespace

Result<fs::path> database_path() {
    auto dir = Paths::current().data_dir();
    if (!dir) return err(ErrorCode::NotFound, "Invalid path: app_data");
    return *dir / "korvel.db";
}

DbLock::DbLock(std::unique_lock<std::mutex> lk) : lk_(std::move(lk)), exceptions_at_entry_(std::uncaught_exceptions()) {}

DbLock::DbLock(DbLock&& o) noexcept : lk_(std::move(o.lk_)), exceptions_at_entry_(o.exceptions_at_entry_) {}

DbLock::~DbLock() {
    // Runs before lk_ is destroyed, so the flag is written with the mutex still held; a moved-from
    // lock owns nothing and skips it. Comparing counts lets a DbLock made during unwinding end
    // normally: 1 at entry and 1 here does not poison.
    if (lk_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) slot().poisoned = true;
}

sqlite3* DbLock::db() const { return slot().db; }

Result<DbLock> lock_connection() {
    std::unique_lock lk(slot().mu);
    if (slot().poisoned) return err(kNoConnection);
    return DbLock(std::move(lk));
}

Result<DbLock> get_db_connection() {
    std::unique_lock lk(slot().mu);
    for (int attempt = 1; slot().poisoned; ++attempt) {
        if (attempt == 3) return err(kNoConnection);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        lk.unlock();
        lk.lock();
    }
    return DbLock(std::move(lk));
}

Result<DbLock> lock_open_connection() {
    auto lk = lock_connection();
    if (lk && !lk->db()) return err(kNoConnection);
    return lk;
}

Result<DbLock> get_open_connection() {
    auto lk = get_db_connection();
    if (lk && !lk->db()) return err(kNoConnection);
    return lk;
}

Status init_database() {
    auto path = database_path();
    if (!path) return std::move(path).take_error();
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return err("Invalid path: " + path->parent_path().string());
    // Opening and migrating come before the mutex is taken, so users of the current connection are
    // not held up, and a failure leaves that connection in place.
    auto db = open_connection(*path);
    if (!db) return std::move(db).take_error();

    std::unique_lock lk(slot().mu);
    if (slot().poisoned) {
        sqlite3_close(*db);
        return err(kNoConnection);
    }
    // sqlite3_close_v2 accepts a connection that still has open statements and frees it once they
    // are finalized, where sqlite3_close would refuse.
    if (slot().db) sqlite3_close_v2(slot().db);
    slot().db = *db;
    (void)logging::log_provider_event("database", "INFO", "✓ Database connection established at " + logging::quoted(path->string()));
    return {};
}

void set_app_handle(AppHandle handle) {
    std::lock_guard lk(handle_slot().mu);
    if (handle_slot().poisoned) return;
    handle_slot().handle = std::move(handle);
}

bool emit_store_event(const std::string& event, const std::string& id) {
    // Held throughout emit, so an emitter must not call set_app_handle or emit_store_event again
    // on this thread.
    std::lock_guard lk(handle_slot().mu);
    if (handle_slot().poisoned || !handle_slot().handle) return false;
    try {
        (void)handle_slot().handle->emit(event, ojson(id));
    } catch (...) {
        // The emitter broke mid-call: stop using it, as a poisoned lock would.
        handle_slot().poisoned = true;
    }
    return true;
}


std::int64_t now_millis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace korvel::database
