#include "database/sql_bridge.hpp"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <stdexcept>

#include "database/sql_guard.hpp"
#include "database/sqlite_util.hpp"
#include "util/base64.hpp"

namespace korvel::database {
namespace {

constexpr const char* kMultiple = "Multiple statements provided";
constexpr const char* kNoStatement = "Query contains no SQL statement";
constexpr const char* kOpenTransaction = "Statement left a transaction open; it was rolled back";
constexpr const char* kOutOfMemory = "Not enough memory for the query result";
constexpr const char* kRowsFromExecute = "Execute returned results - did you mean to call query?";

std::string growth_refused() {
    return "Statement refused: it would add more than " + std::to_string(kPageMaxGrowthBytes >> 20) +
           " MiB to the database; nothing it wrote was kept";
}

// What one value costs in the answer: its bytes as the answer holds them
// (Base64 for blobs) and the object entry around it.
constexpr std::size_t kPerValue = 48;
constexpr std::size_t kPerRow = 64;

std::size_t value_size(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
        case SQLITE_TEXT: return static_cast<std::size_t>(sqlite3_column_bytes(st, i));
        case SQLITE_BLOB: return (static_cast<std::size_t>(sqlite3_column_bytes(st, i)) + 2) / 3 * 4;
        default: return 8;
    }
}

void bind_param(sqlite3_stmt* st, int i, const ojson& v) {
    switch (v.type()) {
        case ojson::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            sqlite3_bind_text64(st, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        }
        case ojson::value_t::number_integer: sqlite3_bind_int64(st, i, v.get<std::int64_t>()); break;
        case ojson::value_t::number_unsigned: {
            auto u = v.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                sqlite3_bind_int64(st, i, static_cast<std::int64_t>(u));
            else
                sqlite3_bind_double(st, i, static_cast<double>(u));
            break;
        }
        case ojson::value_t::number_float: sqlite3_bind_double(st, i, v.get<double>()); break;
        case ojson::value_t::boolean: sqlite3_bind_int64(st, i, v.get<bool>() ? 1 : 0); break;
        default: sqlite3_bind_null(st, i); break;  // null, arrays and objects
    }
}

ojson column_value(sqlite3_stmt* st, int i) {
    switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER: return ojson(static_cast<std::int64_t>(sqlite3_column_int64(st, i)));
        case SQLITE_FLOAT: {
            double d = sqlite3_column_double(st, i);
            if (!std::isfinite(d)) return ojson(nullptr);
            return ojson(d);
        }
        case SQLITE_TEXT: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            std::string_view text(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
            // Valid text, the usual case, is copied whole rather than rebuilt.
            return ojson(is_valid_utf8(text) ? std::string(text) : to_valid_utf8(text));
        }
        case SQLITE_BLOB: {
            const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
            return ojson(base64_encode(std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)))));
        }
        default: return ojson(nullptr);
    }
}

// True when the text after the first statement holds anything that would
// compile to (or fail as) a statement of its own.
bool has_further_statement(sqlite3* db, std::string_view tail) {
    while (!tail.empty()) {
        std::string_view next;
        auto st = Stmt::prepare(db, tail, &next);
        if (!st || !st->empty()) return true;
        if (next.size() >= tail.size()) return false;
        tail = next;
    }
    return false;
}

}  // namespace

namespace {

// Lets the file grow by at most kPageMaxGrowthBytes until the next call
// sets it again: a page past that fails the statement with SQLITE_FULL, and
// the engine rolls the statement back.
Status cap_growth(sqlite3* db, SqlGuard& guard) {
    // The cap is the bridge's own setting, also on a connection whose every
    // statement is otherwise the page's.
    SqlGuard::Bookkeeping own(guard);
    auto st = Stmt::prepare_plain(db, "SELECT page_count, page_size FROM pragma_page_count, pragma_page_size");
    if (!st) return std::move(st).take_error();
    auto row = st->step();
    if (!row) return std::move(row).take_error();
    if (!*row) return err("The database reports no page count");
    std::int64_t pages = sqlite3_column_int64(st->raw(), 0);
    std::int64_t page_size = std::max<std::int64_t>(sqlite3_column_int64(st->raw(), 1), 512);
    std::string set = "PRAGMA max_page_count = " + std::to_string(pages + kPageMaxGrowthBytes / page_size);
    return exec_sql(db, set.c_str());
}

// A full disk fails a write as the growth cap does; with more room left than
// the cap allows, the cap it was.
bool disk_has_room(sqlite3* db) {
    const char* file = sqlite3_db_filename(db, "main");
    struct statvfs fs {};
    if (!file || !*file || statvfs(file, &fs) != 0) return false;
    return static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize) > 2 * kPageMaxGrowthBytes;
}

Result<PageOutcome> run_page_statement(sqlite3* db, SqlGuard& guard, const std::string& sql,
                                       std::vector<ojson>& params, PageMode mode) {
    if (auto s = cap_growth(db, guard); !s) return std::move(s).take_error();
    PageScope scope(db, guard);
    // The progress handler's reason replaces SQLite's bare "interrupted".
    auto failed = [&](Error e) -> Error {
        if (auto why = scope.stopped()) return std::move(*why);
        if (auto why = scope.refused()) return std::move(*why);
        if ((sqlite3_extended_errcode(db) & 0xff) == SQLITE_FULL && disk_has_room(db))
            return err(ErrorCode::Limit, growth_refused());
        return e;
    };

    std::string_view tail;
    auto st = Stmt::prepare(db, sql, &tail);
    if (!st) return failed(std::move(st).take_error());
    if (st->empty()) return err(kNoStatement);
    if (has_further_statement(db, tail)) return err(kMultiple);

    int needed = sqlite3_bind_parameter_count(st->raw());
    if (params.size() != static_cast<std::size_t>(needed))
        return err("Wrong number of parameters passed to query. Got " + std::to_string(params.size()) + ", needed " +
                   std::to_string(needed));
    for (std::size_t i = 0; i < params.size(); ++i) bind_param(st->raw(), static_cast<int>(i) + 1, params[i]);
    params.clear();

    int ncol = sqlite3_column_count(st->raw());
    PageOutcome out;
    // Refused before it runs, so a write with RETURNING leaves nothing behind.
    if (mode == PageMode::Execute && ncol > 0) return err(kRowsFromExecute);
    std::size_t names_size = 0;
    for (int c = 0; c < ncol; ++c) {
        const char* name = sqlite3_column_name(st->raw(), c);
        names_size += (name ? std::strlen(name) : 0) + kPerValue;
    }
    const auto changes_before = sqlite3_total_changes64(db);
    std::vector<ojson>& rows = out.rows;
    std::size_t result_size = 0;
    for (;;) {
        auto more = st->step();
        if (!more) return failed(std::move(more).take_error());
        if (!*more) break;
        scope.pause();
        if (rows.size() == kPageMaxRows)
            return err(ErrorCode::Limit, "Query result has more than " + std::to_string(kPageMaxRows) + " rows");
        // Measured before anything is copied out of the row.
        result_size += kPerRow + names_size;
        for (int c = 0; c < ncol; ++c) result_size += value_size(st->raw(), c);
        if (result_size > kPageMaxResultBytes)
            return err(ErrorCode::Limit,
                       "Query result is larger than " + std::to_string(kPageMaxResultBytes >> 20) + " MiB");
        // Keys in byte order; a later column of the same name wins.
        std::map<std::string, ojson> row;
        for (int c = 0; c < ncol; ++c) {
            const char* name = sqlite3_column_name(st->raw(), c);
            row[name ? name : ""] = column_value(st->raw(), c);
        }
        ojson obj = ojson::object();
        for (auto& [k, v] : row) obj[k] = std::move(v);
        rows.push_back(std::move(obj));
        scope.resume();
    }
    // sqlite3_changes64 keeps the count of the last write that changed
    // rows, which may be an earlier statement's.
    if (sqlite3_total_changes64(db) != changes_before)
        out.rows_affected = static_cast<std::int64_t>(sqlite3_changes64(db));
    out.last_insert_id = static_cast<std::int64_t>(sqlite3_last_insert_rowid(db));
    return out;
}

}  // namespace

Result<PageOutcome> run_page_sql(sqlite3* db, SqlGuard& guard, const std::string& sql, std::vector<ojson> params,
                                 PageMode mode) {
    Result<PageOutcome> outcome = PageOutcome{};
    // An exception leaving the connection's lock would poison it for every
    // later caller; whatever this one statement did is its failure alone.
    try {
        outcome = run_page_statement(db, guard, sql, params, mode);
    } catch (const std::bad_alloc&) {
        outcome = err(ErrorCode::Limit, kOutOfMemory);
    } catch (const std::length_error&) {
        outcome = err(ErrorCode::Limit, kOutOfMemory);
    }
    // A transaction left open would keep the write lock every native
    // store operation needs, or a snapshot that hides their writes.
    if (!sqlite3_get_autocommit(db)) {
        (void)exec_sql(db, "ROLLBACK");
        if (outcome) return err(kOpenTransaction);
    }
    return outcome;
}

Result<std::vector<ojson>> execute_sql_query(Store& store, const std::string& sql, std::vector<ojson> params) {
    auto lk = store.lock_bridge_connection();
    if (!lk) return std::move(lk).take_error();
    auto out = run_page_sql(lk->db(), lk->guard(), sql, std::move(params), PageMode::Query);
    if (!out) return std::move(out).take_error();
    return std::move(out->rows);
}

}  // namespace korvel::database
