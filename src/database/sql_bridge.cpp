#include "database/sql_bridge.hpp"

#include <cmath>
#include <limits>
#include <map>

#include "database/sqlite_util.hpp"

namespace korvel::database {
namespace {

constexpr const char* kMultiple = "Multiple statements provided";
constexpr const char* kNoStatement = "Query contains no SQL statement";
constexpr const char* kOpenTransaction = "Statement left a transaction open; it was rolled back";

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
            return ojson(to_valid_utf8(std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, i)))));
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


std::string base64_encode(std::string_view in) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(in.data());
    for (; i + 2 < in.size(); i += 3) {
        std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += tbl[v & 63];
    }
    if (std::size_t rest = in.size() - i) {
        std::uint32_t v = b[i] << 16;
        if (rest == 2) v |= b[i + 1] << 8;
        out += tbl[v >> 18];
        out += tbl[(v >> 12) & 63];
        out += rest == 2 ? tbl[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

Result<std::vector<ojson>> execute_sql_query(Store& store, const std::string& sql, std::vector<ojson> params) {
    auto lk = store.lock_open_connection();
    if (!lk) return std::move(lk).take_error();
    sqlite3* db = lk->db();

    std::vector<ojson> rows;
    Status outcome;
    {
        std::string_view tail;
        auto st = Stmt::prepare(db, sql, &tail);
        if (!st) return std::move(st).take_error();
        if (st->empty()) return err(kNoStatement);
        if (has_further_statement(db, tail)) return err(kMultiple);

        int needed = sqlite3_bind_parameter_count(st->raw());
        if (params.size() != static_cast<std::size_t>(needed))
            return err("Wrong number of parameters passed to query. Got " + std::to_string(params.size()) +
                       ", needed " + std::to_string(needed));
        for (std::size_t i = 0; i < params.size(); ++i) bind_param(st->raw(), static_cast<int>(i) + 1, params[i]);
        params.clear();

        int ncol = sqlite3_column_count(st->raw());
        for (;;) {
            auto more = st->step();
            if (!more) {
                outcome = std::move(more).take_error();
                rows.clear();
                break;
            }
            if (!*more) break;
            // Keys in byte order; a later column of the same name wins.
            std::map<std::string, ojson> row;
            for (int c = 0; c < ncol; ++c) {
                const char* name = sqlite3_column_name(st->raw(), c);
                row[name ? name : ""] = column_value(st->raw(), c);
            }
            ojson obj = ojson::object();
            for (auto& [k, v] : row) obj[k] = std::move(v);
            rows.push_back(std::move(obj));
        }
    }
    // The connection is shared by every native store operation: a
    // transaction left open here would swallow their writes.
    if (!sqlite3_get_autocommit(db)) {
        (void)exec_sql(db, "ROLLBACK");
        if (outcome) return err(kOpenTransaction);
    }
    if (!outcome) return std::move(outcome).take_error();
    return rows;
}

}  // namespace korvel::database
