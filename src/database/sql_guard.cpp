#include "database/sql_guard.hpp"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <strings.h>

#include <cstring>
#include <string>

#include "database/migrations.hpp"

namespace korvel::database {
namespace {

bool is_one_of(const char* name, std::initializer_list<const char*> names) {
    if (!name) return false;
    for (const char* n : names)
        if (strcasecmp(name, n) == 0) return true;
    return false;
}

// Denied to every statement: native pointers in and out (fts3_tokenizer),
// shared libraries, and debugging helpers that decode caller bytes as
// R-tree nodes.
bool forbidden_function(const char* name) {
    return is_one_of(name, {"fts3_tokenizer", "load_extension", "rtreenode", "rtreedepth"});
}

// Pragmas whose argument names an object (or an error count): read-only
// whatever the argument.
bool inspecting_pragma(const char* name) {
    return is_one_of(name, {"table_info", "table_xinfo", "index_info", "index_xinfo", "index_list", "foreign_key_list",
                            "foreign_key_check", "integrity_check", "quick_check"});
}

// Pragmas the page may read but not set: without an argument they only
// report. Everything else (optimize, wal_checkpoint, shrink_memory,
// incremental_vacuum, temp_store_directory, ...) acts even when read.
bool readable_pragma(const char* name) {
    return is_one_of(name, {"application_id", "auto_vacuum", "automatic_index", "busy_timeout", "cache_size",
                            "cache_spill", "cell_size_check", "checkpoint_fullfsync", "collation_list",
                            "compile_options", "data_version", "database_list", "defer_foreign_keys", "encoding",
                            "foreign_keys", "freelist_count", "fullfsync", "function_list", "hard_heap_limit",
                            "ignore_check_constraints", "journal_mode", "journal_size_limit", "legacy_alter_table",
                            "locking_mode", "max_page_count", "mmap_size", "module_list", "page_count", "page_size",
                            "pragma_list", "query_only", "read_uncommitted", "recursive_triggers",
                            "reverse_unordered_selects", "schema_version", "secure_delete", "soft_heap_limit",
                            "synchronous", "table_list", "temp_store", "threads", "trusted_schema", "user_version",
                            "wal_autocheckpoint", "writable_schema"});
}

// The columns that say which file a session row is and whose it is, and the
// folder its project metadata is read from: the upload and the transcript
// readers open what they name, so only the recorder writes them.
bool identity_column(const char* name) {
    return is_one_of(name, {"file_path", "file_name", "session_id", "provider", "cwd"});
}

int page_policy(int action, const char* a1, const char* a2, const char* inner, std::string& refusal) {
    switch (action) {
        case SQLITE_PRAGMA:
            if (inspecting_pragma(a1)) return SQLITE_OK;
            return a2 == nullptr && readable_pragma(a1) ? SQLITE_OK : SQLITE_DENY;
        // The schema belongs to the migrations and the native statements
        // expect it as they left it: a trigger body runs inside them with
        // native rights, a partial unique index refuses their inserts, a temp
        // table or view of the same name hides the real table. The interface
        // creates no schema object, temporary ones included.
        case SQLITE_CREATE_INDEX:
        case SQLITE_CREATE_TABLE:
        case SQLITE_CREATE_TEMP_INDEX:
        case SQLITE_CREATE_TEMP_TABLE:
        case SQLITE_CREATE_TEMP_TRIGGER:
        case SQLITE_CREATE_TEMP_VIEW:
        case SQLITE_CREATE_TRIGGER:
        case SQLITE_CREATE_VIEW:
        case SQLITE_CREATE_VTABLE:
        case SQLITE_DROP_INDEX:
        case SQLITE_DROP_TABLE:
        case SQLITE_DROP_TEMP_INDEX:
        case SQLITE_DROP_TEMP_TABLE:
        case SQLITE_DROP_TEMP_TRIGGER:
        case SQLITE_DROP_TEMP_VIEW:
        case SQLITE_DROP_TRIGGER:
        case SQLITE_DROP_VIEW:
        case SQLITE_DROP_VTABLE:
        case SQLITE_ALTER_TABLE:
        // Statistics tables change the native statements' plans; rebuilt
        // indexes are long single writes.
        case SQLITE_ANALYZE:
        case SQLITE_REINDEX:
            return SQLITE_DENY;
        case SQLITE_INSERT:
        case SQLITE_UPDATE:
        case SQLITE_DELETE:
            // A tampered bookkeeping table stops the next start's migration
            // check, and with it the store.
            if (a1 && strcasecmp(a1, kMigrationTable) == 0) return SQLITE_DENY;
            // The upload counts change only through the schema's triggers
            // (`inner` names one), which keep them equal to the rows.
            if (a1 && strcasecmp(a1, kUploadCountsTable) == 0 && !inner) return SQLITE_DENY;
            // Sessions are rows the recorder made for files it found; a row
            // from the page, or a path changed by it, would have the native
            // side read and upload whatever file it names. REPLACE, upsert
            // and INSERT ... SELECT are inserts too.
            // What a rescan answers for a file it does not open again: a row
            // from the page would put its words in the scan's answer.
            if (a1 && strcasecmp(a1, kScannedFilesTable) == 0 && action != SQLITE_DELETE) {
                refusal = std::string("not authorized to write ") + kScannedFilesTable +
                          ": it holds what the history scan read of each file";
                return SQLITE_DENY;
            }
            if (a1 && strcasecmp(a1, kSessionsTable) == 0) {
                if (action == SQLITE_INSERT) {
                    refusal = std::string("not authorized to insert into ") + kSessionsTable +
                              ": sessions are recorded from their files, never added by a statement";
                    return SQLITE_DENY;
                }
                if (action == SQLITE_UPDATE && identity_column(a2)) {
                    refusal = std::string("not authorized to change ") + kSessionsTable + "." + a2 +
                              ": it says which file a session is, and only the recorder sets it";
                    return SQLITE_DENY;
                }
            }
            return SQLITE_OK;
        default: return SQLITE_OK;
    }
}

}  // namespace

void harden_connection(sqlite3* db) {
    int v = 0;
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &v);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, &v);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &v);
    sqlite3_db_config(db, SQLITE_DBCONFIG_WRITABLE_SCHEMA, 0, &v);
    // Views and defaults may only use functions that are safe anywhere.
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &v);
    // A row that REPLACE (INSERT OR REPLACE, UPDATE OR REPLACE) deletes
    // fires the delete triggers only with this on; without it the upload
    // counts keep the row. The page may read the setting, never change it.
    sqlite3_exec(db, "PRAGMA recursive_triggers = ON", nullptr, nullptr, nullptr);
}

void SqlGuard::install(sqlite3* db) { sqlite3_set_authorizer(db, &SqlGuard::authorize, this); }

int SqlGuard::authorize(void* self, int action, const char* a1, const char* a2, const char*, const char* inner) {
    auto* g = static_cast<SqlGuard*>(self);
    // No statement may reach another file.
    if (action == SQLITE_ATTACH || action == SQLITE_DETACH) return SQLITE_DENY;
    if (action == SQLITE_FUNCTION && forbidden_function(a2)) return SQLITE_DENY;
    if (!g->page_only_ && !g->in_page_scope_) return SQLITE_OK;
    return page_policy(action, a1, a2, inner, g->refusal_);
}

SavedLimits apply_page_limits(sqlite3* db) {
    return {sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kPageMaxValueBytes),
            sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, kPageMaxSqlBytes),
            sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, kPageMaxLikePattern)};
}

void restore_limits(sqlite3* db, const SavedLimits& saved) {
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, saved.length);
    sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, saved.sql_length);
    sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, saved.like_pattern);
}

namespace {

// How a bounded function measures its inputs before the engine's own runs.
enum Measure : int {
    kProduct,  // the byte sizes of its first two arguments, multiplied
    kFormat,   // printf: widths and precisions, written or taken from '*'
};

std::int64_t bytes_of(sqlite3_value* v) {
    return sqlite3_value_type(v) == SQLITE_NULL ? 0 : sqlite3_value_bytes(v);
}

// The first width or precision of a printf format past the value limit, if
// any, read the way the engine reads a conversion: flags, digits, '.' and
// '*' (which takes the next argument) in any order, up to the type letter.
std::optional<std::int64_t> wide_format(int argc, sqlite3_value** argv) {
    const auto* p = sqlite3_value_text(argv[0]);
    if (!p) return std::nullopt;
    int next = 1;
    for (; *p; ++p) {
        if (*p != '%') continue;
        if (*++p == '%') continue;
        for (; *p; ++p) {
            if (*p >= '0' && *p <= '9') {
                std::int64_t n = 0;
                for (; p[1] >= '0' && p[1] <= '9'; ++p)
                    if ((n = n * 10 + (*p - '0')) > kPageMaxValueBytes) return n;
                if ((n = n * 10 + (*p - '0')) > kPageMaxValueBytes) return n;
            } else if (*p == '*') {
                std::int64_t n = next < argc ? sqlite3_value_int64(argv[next]) : 0;
                ++next;
                if (n > kPageMaxValueBytes || n < -kPageMaxValueBytes) return n;
            } else if (!std::strchr("-+ #!,.", *p)) {
                break;
            }
        }
        while (*p == 'l') ++p;
        if (!*p) break;
        ++next;  // the conversion's own argument
    }
    return std::nullopt;
}

// Often enough that a step building large values cannot outrun the memory
// bound by much (at most this many values of kPageMaxValueBytes), nor the
// time bound by more than this many linear passes over such a value.
constexpr int kProgressEvery = 32;

constexpr int kFunctionFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;

}  // namespace

SqlGuard::~SqlGuard() {
    for (auto& [_, st] : builtin_calls_) sqlite3_finalize(st);
    if (builtins_) sqlite3_close_v2(builtins_);
}

Status SqlGuard::bound_functions(sqlite3* db) {
    if (!builtins_) {
        int rc = sqlite3_open_v2(":memory:", &builtins_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            std::string msg = builtins_ ? sqlite3_errmsg(builtins_) : sqlite3_errstr(rc);
            sqlite3_close_v2(builtins_);
            builtins_ = nullptr;
            return err(msg);
        }
        harden_connection(builtins_);
        (void)apply_page_limits(builtins_);
    }
    static constexpr struct {
        const char* name;
        int argc;
        Measure measure;
    } kBounded[] = {
        {"instr", 2, kProduct},      {"replace", 3, kProduct},    {"like", 2, kProduct},
        {"like", 3, kProduct},       {"glob", 2, kProduct},       {"trim", 2, kProduct},
        {"ltrim", 2, kProduct},      {"rtrim", 2, kProduct},      {"json_patch", 2, kProduct},
        {"printf", -1, kFormat},     {"format", -1, kFormat},
    };
    for (const auto& b : kBounded) {
        bounded_.push_back(std::make_unique<Bounded>(Bounded{this, b.name, b.measure}));
        int rc = sqlite3_create_function_v2(db, b.name, b.argc, kFunctionFlags, bounded_.back().get(),
                                            &SqlGuard::call_bounded, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return err(sqlite3_errmsg(db));
    }
    return {};
}

sqlite3_stmt* SqlGuard::builtin_call(const char* name, int argc) {
    auto key = std::make_pair(std::string(name), argc);
    if (auto it = builtin_calls_.find(key); it != builtin_calls_.end()) return it->second;
    std::string text = std::string("SELECT ") + name + "(";
    for (int i = 1; i <= argc; ++i) text += (i > 1 ? ",?" : "?") + std::to_string(i);
    text += ")";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(builtins_, text.c_str(), -1, &st, nullptr) != SQLITE_OK) return nullptr;
    builtin_calls_.emplace(std::move(key), st);
    return st;
}

void SqlGuard::call_bounded(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    const auto* b = static_cast<const Bounded*>(sqlite3_user_data(ctx));
    SqlGuard& g = *b->guard;
    auto fail = [&](const std::string& msg, int code) {
        sqlite3_result_error(ctx, msg.c_str(), static_cast<int>(msg.size()));
        sqlite3_result_error_code(ctx, code);
    };
    // The progress handler is not called inside a function: a row of many
    // calls is stopped here.
    if (g.scope_ && g.scope_->past_deadline()) return fail("interrupted", SQLITE_INTERRUPT);
    if (b->measure == kProduct && argc >= 2) {
        std::int64_t a = bytes_of(argv[0]), c = bytes_of(argv[1]);
        // Both are at most SQLITE_LIMIT_LENGTH: the product fits.
        if (a * c > kPageMaxFunctionWork)
            return fail(std::string(b->name) + "() refused: inputs of " + std::to_string(a) + " and " +
                            std::to_string(c) + " bytes are too large to compare in one call",
                        SQLITE_TOOBIG);
    } else if (b->measure == kFormat && argc >= 1) {
        if (auto w = wide_format(argc, argv))
            return fail(std::string(b->name) + "() refused: width or precision " + std::to_string(*w) +
                            " is larger than " + std::to_string(kPageMaxValueBytes),
                        SQLITE_TOOBIG);
    }
    sqlite3_stmt* st = g.builtin_call(b->name, argc);
    if (!st) return fail(std::string(b->name) + "() is not available", SQLITE_ERROR);
    for (int i = 0; i < argc; ++i) sqlite3_bind_value(st, i + 1, argv[i]);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        sqlite3_value* v = sqlite3_column_value(st, 0);
        sqlite3_result_value(ctx, v);
        // JSON results stay JSON for the functions they are passed to; the
        // column may not carry the subtype over.
        unsigned sub = sqlite3_value_subtype(v);
        if (!sub && std::strcmp(b->name, "json_patch") == 0) sub = 'J';
        if (sub) sqlite3_result_subtype(ctx, sub);
    } else {
        fail(sqlite3_errmsg(g.builtins_), rc);
    }
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
}

PageScope::PageScope(sqlite3* db, SqlGuard& guard)
    : db_(db),
      guard_(guard),
      saved_(apply_page_limits(db)),
      deadline_(std::chrono::steady_clock::now() + guard.time_limit_),
      memory_at_start_(sqlite3_memory_used()) {
    guard_.in_page_scope_ = true;
    guard_.scope_ = this;
    guard_.refusal_.clear();
    sqlite3_progress_handler(db_, kProgressEvery, &PageScope::progress, this);
}

PageScope::~PageScope() {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    guard_.scope_ = nullptr;
    guard_.in_page_scope_ = false;
    restore_limits(db_, saved_);
}

bool PageScope::past_deadline() {
    if (stop_ == Stop::None) {
        if (sqlite3_memory_used() - memory_at_start_ > kPageMaxMemoryGrowth)
            stop_ = Stop::Memory;
        else if (std::chrono::steady_clock::now() > deadline_)
            stop_ = Stop::Time;
    }
    return stop_ != Stop::None;
}

int PageScope::progress(void* self) { return static_cast<PageScope*>(self)->past_deadline() ? 1 : 0; }

void PageScope::pause() { paused_at_ = std::chrono::steady_clock::now(); }

void PageScope::resume() { deadline_ += std::chrono::steady_clock::now() - paused_at_; }

std::optional<Error> PageScope::refused() const {
    if (guard_.refusal_.empty()) return std::nullopt;
    return err(guard_.refusal_);
}

std::optional<Error> PageScope::stopped() const {
    switch (stop_) {
        case Stop::Time:
            return err(ErrorCode::Limit,
                       "Query stopped: it ran longer than " + std::to_string(guard_.time_limit_.count()) + " ms");
        case Stop::Memory:
            return err(ErrorCode::Limit, "Query stopped: it used more than " +
                                             std::to_string(kPageMaxMemoryGrowth >> 20) + " MiB of memory");
        case Stop::None: break;
    }
    return std::nullopt;
}

}  // namespace korvel::database
