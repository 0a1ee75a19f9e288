#pragma once
// Runs one SQL statement from the interface on the store's bridge connection
// (its own connection to the store's file), with JSON parameters, and
// returns its rows as JSON objects.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/store.hpp"
#include "error.hpp"
#include "json/json_util.hpp"

struct sqlite3;

namespace korvel::database {

class SqlGuard;

enum class PageMode {
    Query,    // rows come back
    Execute,  // a statement that would return rows is refused before it runs
};

struct PageOutcome {
    std::vector<ojson> rows;
    std::int64_t rows_affected = 0;   // of this statement; 0 for a query
    std::int64_t last_insert_id = 0;  // the connection's, as SQLite keeps it
};

// One page statement on `db`, which `guard` was installed on and which the
// caller holds exclusively, under every rule below (execute_sql_query).
Result<PageOutcome> run_page_sql(sqlite3* db, SqlGuard& guard, const std::string& sql, std::vector<ojson> params,
                                 PageMode mode);

// Exactly one statement: text holding a further statement is refused with
// "Multiple statements provided" before anything runs. Parameters bind by
// position and their number must match the statement's. Each row is an
// object whose keys come out in ascending byte order. A statement that
// leaves a transaction open is rolled back and reported as an error.
// The statement is the page's (sql_guard.hpp): what the page policy denies
// (schema objects among it) fails to compile; a statement past its time,
// memory, row or size bound, a string function call past its input bound,
// and a write that would grow the file past kPageMaxGrowthBytes fail with
// ErrorCode::Limit, the write rolled back. No failure outlives its call.
Result<std::vector<ojson>> execute_sql_query(Store& store, const std::string& sql, std::vector<ojson> params);

}  // namespace korvel::database
