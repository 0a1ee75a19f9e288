#include "database/sql_guard.hpp"

#include <strings.h>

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

int page_policy(int action, const char* a1, const char* a2) {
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
}

void SqlGuard::install(sqlite3* db) { sqlite3_set_authorizer(db, &SqlGuard::authorize, this); }

int SqlGuard::authorize(void* self, int action, const char* a1, const char* a2, const char*, const char*) {
    const auto* g = static_cast<const SqlGuard*>(self);
    // No statement may reach another file.
    if (action == SQLITE_ATTACH || action == SQLITE_DETACH) return SQLITE_DENY;
    if (action == SQLITE_FUNCTION && forbidden_function(a2)) return SQLITE_DENY;
    if (!g->page_only_ && !g->in_page_scope_) return SQLITE_OK;
    return page_policy(action, a1, a2);
}

SavedLimits apply_page_limits(sqlite3* db) {
    return {sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kPageMaxValueBytes),
            sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, kPageMaxSqlBytes)};
}

void restore_limits(sqlite3* db, const SavedLimits& saved) {
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, saved.length);
    sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, saved.sql_length);
}

namespace {
// Often enough that a step building large values cannot outrun the memory
// bound by much (at most this many values of kPageMaxValueBytes).
constexpr int kProgressEvery = 100;
}  // namespace

PageScope::PageScope(sqlite3* db, SqlGuard& guard)
    : db_(db),
      guard_(guard),
      saved_(apply_page_limits(db)),
      deadline_(std::chrono::steady_clock::now() + kPageTimeLimit),
      memory_at_start_(sqlite3_memory_used()) {
    guard_.in_page_scope_ = true;
    sqlite3_progress_handler(db_, kProgressEvery, &PageScope::progress, this);
}

PageScope::~PageScope() {
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    guard_.in_page_scope_ = false;
    restore_limits(db_, saved_);
}

int PageScope::progress(void* self) {
    auto* s = static_cast<PageScope*>(self);
    if (s->stop_ == Stop::None) {
        if (sqlite3_memory_used() - s->memory_at_start_ > kPageMaxMemoryGrowth)
            s->stop_ = Stop::Memory;
        else if (std::chrono::steady_clock::now() > s->deadline_)
            s->stop_ = Stop::Time;
    }
    return s->stop_ == Stop::None ? 0 : 1;
}

void PageScope::pause() { paused_at_ = std::chrono::steady_clock::now(); }

void PageScope::resume() { deadline_ += std::chrono::steady_clock::now() - paused_at_; }

std::optional<Error> PageScope::stopped() const {
    switch (stop_) {
        case Stop::Time:
            return err(ErrorCode::Limit,
                       "Query stopped: it ran longer than " + std::to_string(kPageTimeLimit.count()) + " ms");
        case Stop::Memory:
            return err(ErrorCode::Limit, "Query stopped: it used more than " +
                                             std::to_string(kPageMaxMemoryGrowth >> 20) + " MiB of memory");
        case Stop::None: break;
    }
    return std::nullopt;
}

}  // namespace korvel::database
