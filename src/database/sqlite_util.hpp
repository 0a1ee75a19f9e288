#pragma once
// Thin owners of prepared statements and transactions with the store's
// error texts.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

// The engine's handles, by name only; sqlite3.h is for the sources that call it.
struct sqlite3;
struct sqlite3_stmt;

namespace korvel::database {

// SQLite's message for the connection's last failure, or the description of
// the result code when it gives none.
std::string engine_error(sqlite3* db, int rc);
// Told when a statement finds the file it reads damaged (the engine answers
// SQLITE_CORRUPT or SQLITE_NOTADB), with the engine's message: the store
// takes such a file out of use. Keyed by the file's identity, so every
// connection to it reports, whatever name it was opened by. An empty
// listener removes the file's.
void set_damage_listener(dev_t dev, ino_t ino, std::function<void(const std::string& cause)> listener);
// Held while a connection of this program opens the session database, and
// while a look at it reads it read-only: the engine shares one wal-index per
// file among a process's connections, and a writer opening during a
// read-only look would take the look's read-only index (and, on a full
// disk, open with an index of its own memory no other program sees).
std::mutex& store_open_mutex();
// The kind of a result code (busy, constraint, ...).
ErrorCode engine_code(int rc);

// Runs statements that take no parameters and return nothing of interest.
Status exec_sql(sqlite3* db, const char* sql);

class Stmt {
public:
    // Compiles the first statement of `sql`; `tail` receives what follows.
    // A syntax error names the text and the offset where it was found.
    static Result<Stmt> prepare(sqlite3* db, std::string_view sql, std::string_view* tail = nullptr);
    // The same, failing with the engine's message alone.
    static Result<Stmt> prepare_plain(sqlite3* db, std::string_view sql);
    Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
    Stmt& operator=(Stmt&&) = delete;
    ~Stmt();

    sqlite3_stmt* raw() const { return st_; }
    bool empty() const { return st_ == nullptr; }

    Stmt& bind(int i, std::string_view v);
    Stmt& bind(int i, const std::optional<std::string>& v);
    Stmt& bind(int i, std::int64_t v);
    Stmt& bind(int i, const std::optional<std::int64_t>& v);
    Stmt& bind_null(int i);
    Stmt& bind_blob(int i, std::string_view bytes);

    // true: a row is ready; false: done.
    Result<bool> step();
    // Steps to the end, ignoring rows.
    Status run();

    Result<std::string> text(int i) const;
    Result<std::optional<std::string>> opt_text(int i) const;
    Result<std::int64_t> i64(int i) const;
    Result<std::optional<std::int64_t>> opt_i64(int i) const;
    Result<std::optional<double>> opt_f64(int i) const;

private:
    Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
    static Result<Stmt> compile(sqlite3* db, std::string_view sql, std::string_view* tail, bool locate);
    Error type_error(int i) const;
    sqlite3* db_;
    sqlite3_stmt* st_;
};

// Rolls back unless committed. begin() is BEGIN IMMEDIATE: it takes the
// write lock at the start, waiting on the busy timeout, instead of failing on
// the lock upgrade from read to write while another connection is writing.
class Transaction {
public:
    explicit Transaction(sqlite3* db) : db_(db) {}
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();
    Status begin();
    Status commit();

private:
    sqlite3* db_;
    bool open_ = false;
};

const char* sqlite_type_name(int type);

}  // namespace korvel::database
