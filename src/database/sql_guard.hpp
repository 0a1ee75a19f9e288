#pragma once
// What SQL from the interface may do on its connections to the native
// store's file, and how much one of its statements may use.
//
// Native statements keep every right they need (the store's own pragmas
// included); the page's statements are held to a policy checked at compile
// time by the authorizer and to bounds checked while they run.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

// The engine's handles, by name only; sqlite3.h is for the sources that call it.
struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_context;
struct sqlite3_value;

namespace korvel::database {

// Bounds of one call from the interface.
// The engine's time for one call. A native write, recording included,
// waits behind a page statement that writes; the interface's own
// statements take milliseconds.
inline constexpr std::chrono::milliseconds kPageTimeLimit{3000};
// The largest answer the interface asks for has one row per recorded session.
inline constexpr std::size_t kPageMaxRows = 200'000;
// The answer as held in memory (values, names and per-value overhead); it
// is held again as JSON text on its way to the page.
inline constexpr std::size_t kPageMaxResultBytes = std::size_t(256) << 20;
// SQLITE_LIMIT_LENGTH for page statements: the largest string, blob or row
// one step can build. The store's largest values (AI texts) are kilobytes.
inline constexpr int kPageMaxValueBytes = 4 << 20;
// The interface sends data as parameters, not inside the SQL text.
inline constexpr int kPageMaxSqlBytes = 1 << 20;
// Growth of SQLite's heap during one call. A per-call bound: the hard heap
// limit is process-wide and would fail native statements instead.
inline constexpr std::int64_t kPageMaxMemoryGrowth = std::int64_t(128) << 20;
// What one call may add to the database file. The interface's largest write
// is one row, itself below kPageMaxValueBytes.
inline constexpr std::int64_t kPageMaxGrowthBytes = std::int64_t(32) << 20;
// The engine checks its time bound between steps, never inside a function:
// a string function whose time grows with the product of its two inputs'
// sizes (instr, replace, LIKE, GLOB, trim with a set, json_patch) may
// compare at most this many byte pairs in one call, a fraction of a second.
inline constexpr std::int64_t kPageMaxFunctionWork = std::int64_t(1) << 26;
// SQLITE_LIMIT_LIKE_PATTERN_LENGTH for page statements.
inline constexpr int kPageMaxLikePattern = 10000;

// Connection settings no statement of ours needs and hostile SQL could use:
// extension loading, the FTS3 tokenizer interface (it hands out and takes
// native pointers), full rights for code stored in the schema, and writes
// to the schema and shadow tables. And recursive triggers on, so that no
// statement deletes a row behind the schema's triggers (REPLACE does
// without them). Every connection to the store's file gets it.
void harden_connection(sqlite3* db);

class PageScope;

// The authorizer of one connection. Every statement is denied other files
// and a few functions no caller has a use for; page statements (while a
// PageScope is open, or always once page_only is set) are held to the page
// policy: no schema objects, no settings, no bookkeeping. Guarded by
// whatever serialises the connection.
class SqlGuard {
public:
    SqlGuard() = default;
    ~SqlGuard();
    SqlGuard(const SqlGuard&) = delete;
    SqlGuard& operator=(const SqlGuard&) = delete;

    // Installs the authorizer; the guard must outlive the connection.
    void install(sqlite3* db);
    // From now on every statement on the connection is the page's.
    void set_page_only() { page_only_ = true; }
    // The engine time a page call may take (kPageTimeLimit). A test that must
    // meet another bound first widens it, so a loaded machine cannot race it.
    void set_time_limit(std::chrono::milliseconds limit) { time_limit_ = limit; }
    // For a connection only the page uses: replaces the string functions
    // named at kPageMaxFunctionWork, and printf/format, with ones that refuse
    // (SQLITE_TOOBIG) inputs past their bound and, inside a PageScope, any
    // call past its deadline; within bounds the engine's own function
    // answers, run on a private in-memory connection.
    Status bound_functions(sqlite3* db);

    // While alive, statements prepared on a page-only connection are not
    // the page's: for the bridge's own settings between page statements.
    class Bookkeeping {
    public:
        explicit Bookkeeping(SqlGuard& g) : g_(g), was_(g.page_only_) { g_.page_only_ = false; }
        ~Bookkeeping() { g_.page_only_ = was_; }
        Bookkeeping(const Bookkeeping&) = delete;
        Bookkeeping& operator=(const Bookkeeping&) = delete;

    private:
        SqlGuard& g_;
        bool was_;
    };

private:
    friend class PageScope;
    struct Bounded {
        SqlGuard* guard;
        const char* name;
        int measure;  // how its inputs are measured (sql_guard.cpp)
    };
    static int authorize(void* self, int action, const char* a1, const char* a2, const char* schema,
                         const char* trigger);
    static void call_bounded(sqlite3_context* ctx, int argc, sqlite3_value** argv);
    sqlite3_stmt* builtin_call(const char* name, int argc);
    bool page_only_ = false;
    bool in_page_scope_ = false;
    std::chrono::milliseconds time_limit_ = kPageTimeLimit;
    PageScope* scope_ = nullptr;
    std::string refusal_;  // why the page policy last denied a statement, when it says more than "not authorized"
    sqlite3* builtins_ = nullptr;  // where the engine's own string functions run
    std::vector<std::unique_ptr<Bounded>> bounded_;
    std::map<std::pair<std::string, int>, sqlite3_stmt*> builtin_calls_;  // on builtins_
};

// Sets the page's value and text limits on the connection; returns the
// earlier ones for restore_limits.
struct SavedLimits {
    int length, sql_length, like_pattern;
};
SavedLimits apply_page_limits(sqlite3* db);
void restore_limits(sqlite3* db, const SavedLimits& saved);

// While alive, statements on the connection are the page's: the page
// policy and limits apply, and a progress handler (and every bounded
// function, at its start) stops the running statement once the engine has
// worked past the time limit or SQLite's heap has grown past its bound.
// Everything is put back on destruction.
class PageScope {
public:
    PageScope(sqlite3* db, SqlGuard& guard);
    ~PageScope();
    PageScope(const PageScope&) = delete;
    PageScope& operator=(const PageScope&) = delete;

    // Why the progress handler stopped the statement, when it did.
    std::optional<Error> stopped() const;
    // What the page policy refused in the statement, when it names it.
    std::optional<Error> refused() const;

    // Time between the two is not the engine's (copying out a row, which
    // the size caps bound) and does not count toward the time limit.
    void pause();
    void resume();

private:
    friend class SqlGuard;
    enum class Stop { None, Time, Memory };
    static int progress(void* self);
    bool past_deadline();
    sqlite3* db_;
    SqlGuard& guard_;
    SavedLimits saved_;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::steady_clock::time_point paused_at_;
    std::int64_t memory_at_start_;
    Stop stop_ = Stop::None;  // set from the progress handler, which must not allocate
};

}  // namespace korvel::database
