/*
 * Wraps SQLite for the store: compiles statements, binds parameters, reads typed columns, holds
 * transactions, and turns result codes into ErrorCode values with a message. Failures of prepare,
 * step and exec pass through report_damage, which calls the listener registered for the database
 * file when the code says it is corrupt or not a database. The listener list is shared by the
 * whole process and guarded by one mutex. Column readers check the stored type before reading, so
 * a mismatch comes back as an error instead of a silent conversion.
 */
#include "database/sqlite_util.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <mutex>
#include <vector>

namespace korvel::database {

namespace {

// Keyed by device and inode rather than by path, so a connection that opened the file under
// another name still finds its listener.
struct DamageListener {
    dev_t dev;
    ino_t ino;
    std::function<void(const std::string&)> listener;
};

std::mutex& damage_mu() {
    static std::mutex mu;
    return mu;
}

std::vector<DamageListener>& damage_listeners() {
    static std::vector<DamageListener> l;
    return l;
}

void report_damage(sqlite3* db, int rc, const std::string& msg) {
    // Extended codes keep the primary code in the low byte: 267 (SQLITE_CORRUPT_VTAB) & 0xff is
    // 11, SQLITE_CORRUPT.
    const int primary = rc & 0xff;
    if (!db || (primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB)) return;
    const char* name = sqlite3_db_filename(db, "main");
    struct stat st;
    // An in-memory or temporary database has no file name, and a file that is gone cannot be
    // matched; both end here without a report.
    if (!name || !*name || ::stat(name, &st) != 0) return;
    std::function<void(const std::string&)> tell;
    {
        // The listener is copied out under the lock and called after it is released, so it may
        // itself call set_damage_listener without deadlocking.
        std::lock_guard lk(damage_mu());
        for (const auto& l : damage_listeners())
            if (l.dev == st.st_dev && l.ino == st.st_ino) tell = l.listener;
    }
    if (tell) tell(msg);
}

}  // namespace

void set_damage_listener(dev_t dev, ino_t ino, std::function<void(const std::string& cause)> listener) {
    std::lock_guard lk(damage_mu());
    auto& all = damage_listeners();
    // Dropping the old entry first keeps at most one listener per file; an empty listener
    // therefore just unregisters.
    std::erase_if(all, [&](const DamageListener& l) { return l.dev == dev && l.ino == ino; });
    if (listener) all.push_back({dev, ino, std::move(listener)});
}

std::mutex& store_open_mutex() {
    static std::mutex mu;
    return mu;
}

std::string engine_error(sqlite3* db, int rc) {
    const char* msg = db ? sqlite3_errmsg(db) : nullptr;
    // errmsg falls back to the code's description itself; keep ours for a null db.
    std::string out = msg && *msg ? msg : sqlite3_errstr(rc);
    // The message is already copied: SQLite owns the errmsg text, and a listener that uses the
    // connection could overwrite it.
    report_damage(db, rc, out);
    return out;
}

ErrorCode engine_code(int rc) {
    // Tested before the masking below, which would lose the distinction: 2067
    // (SQLITE_CONSTRAINT_UNIQUE) & 0xff is 19, plain SQLITE_CONSTRAINT. A connection without
    // extended result codes turned on yields Constraint for both.
    if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY) return ErrorCode::AlreadyExists;
    switch (rc & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return ErrorCode::Busy;
        case SQLITE_CONSTRAINT: return ErrorCode::Constraint;
        case SQLITE_NOTFOUND: return ErrorCode::NotFound;
        case SQLITE_FULL: return ErrorCode::NoSpace;
        case SQLITE_IOERR:
        case SQLITE_CORRUPT:
        case SQLITE_CANTOPEN:
        case SQLITE_READONLY: return ErrorCode::Io;
        case SQLITE_NOMEM:
        case SQLITE_TOOBIG:
        case SQLITE_INTERRUPT: return ErrorCode::Limit;
        case SQLITE_MISMATCH:
        case SQLITE_RANGE:
        case SQLITE_AUTH: return ErrorCode::InvalidInput;
        default: return ErrorCode::Other;
    }
}

Status exec_sql(sqlite3* db, const char* sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return {};
    // engine_error reports damage itself, so report_damage is called below only when sqlite3_exec
    // supplied the text; each failure is reported once.
    const bool own_text = msg != nullptr;
    std::string text = own_text ? msg : engine_error(db, rc);
    sqlite3_free(msg);
    if (own_text) report_damage(db, rc, text);
    return err(engine_code(rc), text);
}

const char* sqlite_type_name(int type) {
    switch (type) {
        case SQLITE_NULL: return "Null";
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        default: return "Blob";
    }
}

Result<Stmt> Stmt::prepare(sqlite3* db, std::string_view sql, std::string_view* tail) {
    return compile(db, sql, tail, true);
}

Result<Stmt> Stmt::prepare_plain(sqlite3* db, std::string_view sql) { return compile(db, sql, nullptr, false); }

// Compiles only the first statement. The tail is a view into the caller's text: for "SELECT 1;
// SELECT 2" it starts at byte 9, just after the semicolon. Blank or comment-only text succeeds
// with a null statement handle.
Result<Stmt> Stmt::compile(sqlite3* db, std::string_view sql, std::string_view* tail, bool locate) {
    sqlite3_stmt* st = nullptr;
    const char* end = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, &end);
    if (rc != SQLITE_OK) {
        std::string msg = engine_error(db, rc);
        // The offset is -1 when the error points at no place in the text; the message then stays
        // as the engine gave it.
        int off = sqlite3_error_offset(db);
        if (locate && (rc & 0xff) == SQLITE_ERROR && off >= 0)
            return err(engine_code(rc), msg + " in " + std::string(sql) + " at offset " + std::to_string(off));
        return err(engine_code(rc), msg);
    }
    if (tail) *tail = end ? sql.substr(static_cast<std::size_t>(end - sql.data())) : std::string_view();
    return Stmt(db, st);
}

Stmt::~Stmt() {
    if (st_) sqlite3_finalize(st_);
}

Stmt& Stmt::bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away before the
    // step. Parameters count from 1, while the column readers below count from 0.
    sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}
Stmt& Stmt::bind(int i, const std::optional<std::string>& v) {
    if (v) return bind(i, std::string_view(*v));
    return bind_null(i);
}
Stmt& Stmt::bind(int i, std::int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
}
Stmt& Stmt::bind(int i, const std::optional<std::int64_t>& v) {
    if (v) return bind(i, *v);
    return bind_null(i);
}
Stmt& Stmt::bind_null(int i) {
    sqlite3_bind_null(st_, i);
    return *this;
}
Stmt& Stmt::bind_blob(int i, std::string_view bytes) {
    sqlite3_bind_blob64(st_, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    return *this;
}

Result<bool> Stmt::step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return err(engine_code(rc), engine_error(db_, rc));
}

// Steps until the statement is done, discarding rows, because a statement that returns rows is not
// finished after its first step.
Status Stmt::run() {
    for (;;) {
        auto r = step();
        if (!r) return std::move(r).take_error();
        if (!*r) return {};
    }
}

Error Stmt::type_error(int i) const {
    const char* name = sqlite3_column_name(st_, i);
    return err(std::string("Invalid column type ") + sqlite_type_name(sqlite3_column_type(st_, i)) +
               " at index: " + std::to_string(i) + ", name: " + (name ? name : ""));
}

Result<std::string> Stmt::text(int i) const {
    // Checked before sqlite3_column_text, which would convert a number to text and change the type
    // reported.
    if (sqlite3_column_type(st_, i) != SQLITE_TEXT) return type_error(i);
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
    // The length comes from SQLite, not from a terminator, so text with embedded zero bytes
    // arrives whole; it is asked for after the text, since that call may convert the encoding.
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st_, i)));
}

Result<std::optional<std::string>> Stmt::opt_text(int i) const {
    if (sqlite3_column_type(st_, i) == SQLITE_NULL) return std::optional<std::string>();
    auto t = text(i);
    if (!t) return std::move(t).take_error();
    return std::optional<std::string>(std::move(t).value());
}

Result<std::int64_t> Stmt::i64(int i) const {
    if (sqlite3_column_type(st_, i) != SQLITE_INTEGER) return type_error(i);
    return static_cast<std::int64_t>(sqlite3_column_int64(st_, i));
}

Result<std::optional<std::int64_t>> Stmt::opt_i64(int i) const {
    if (sqlite3_column_type(st_, i) == SQLITE_NULL) return std::optional<std::int64_t>();
    auto v = i64(i);
    if (!v) return std::move(v).take_error();
    return std::optional<std::int64_t>(*v);
}

Result<std::optional<double>> Stmt::opt_f64(int i) const {
    switch (sqlite3_column_type(st_, i)) {
        case SQLITE_NULL: return std::optional<double>();
        case SQLITE_FLOAT:
        // Integers are accepted as well: a stored 3 reads as 3.0.
        case SQLITE_INTEGER: return std::optional<double>(sqlite3_column_double(st_, i));
        default: return type_error(i);
    }
}

Transaction::~Transaction() {
    if (open_) (void)exec_sql(db_, "ROLLBACK");
}

Status Transaction::begin() {
    // IMMEDIATE takes the write lock now, so contention with another writer shows up here rather
    // than at a later write.
    auto s = exec_sql(db_, "BEGIN IMMEDIATE");
    // Stays false when BEGIN fails, for example inside a transaction already open, so the
    // destructor does not roll back one it did not start.
    open_ = s.ok();
    return s;
}

Status Transaction::commit() {
    auto s = exec_sql(db_, "COMMIT");
    // A failed COMMIT may leave the transaction open; the destructor ends it.
    open_ = !s.ok() && !sqlite3_get_autocommit(db_);
    return s;
}

}  // namespace korvel::database
