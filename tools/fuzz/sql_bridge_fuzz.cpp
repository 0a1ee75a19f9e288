// The SQL bridge's value conversion: JSON parameters bound to a fixed
// statement, rows back as JSON. Text and integers come back unchanged. The
// bridge's bounded string functions take the same parameters.

#include <nlohmann/json.hpp>

#include "database/store.hpp"
#include "database/sql_bridge.hpp"
#include "fuzz_support.hpp"

using namespace korvel;

namespace {

// The first input byte picks one of these statements, and the remaining bytes, parsed strictly as
// JSON, supply its parameters. A query may fail only with one of the four accepted kinds of
// message; otherwise it must return exactly one row whose compact dump parses again. Entry 0 is
// also compared with its parameter by type, so it has to stay the plain select of ?1 as v.
const char* const kStatements[] = {
    "SELECT ?1 AS v",
    "SELECT ?1 AS v, typeof(?1) AS t, ?2 AS w",
    "SELECT CAST(?1 AS BLOB) AS b, length(?1) AS n",
    "SELECT ?1 * 1.0 AS f, ?1 + 0 AS i, ?2 AS v",
    "SELECT ?1 AS v, ?1 AS v, ?2 AS \"\", ?3 AS x",
    "SELECT instr(?1, ?2) AS i, ?1 LIKE ?2 AS l, ?1 GLOB ?2 AS g, like(?1, ?2, ?3) AS e, replace(?1, ?2, ?3) AS r, "
    "trim(?1, ?2) AS t",
    "SELECT printf(?1, ?2, ?3) AS p, format(?1, ?3) AS f",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static database::Store store;
    // Runs on the first input only; later inputs share the store and this result.
    static const bool ready = [] {
        (void)fuzz::private_home();
        return static_cast<bool>(database::init_database(store));
    }();
    if (!ready || size == 0) return 0;
    // With seven statements, a first byte of 9 selects entry 2.
    const char* sql = kStatements[data[0] % std::size(kStatements)];
    auto parsed = parse_json_strict(fuzz::as_text(data + 1, size - 1));
    if (!parsed) return 0;
    std::vector<ojson> params;
    // A top-level array is spread out, one parameter per element, so [1,2] binds two values while
    // an object or a scalar binds one.
    if (parsed->is_array())
        for (const auto& p : *parsed) params.emplace_back(p);
    else
        params.emplace_back(*parsed);

    auto rows = database::execute_sql_query(store, sql, params);
    if (!rows) {
        KORVEL_FUZZ_CHECK(rows.error().rfind("Wrong number of parameters", 0) == 0 ||
                              rows.error().find("too big") != std::string::npos ||
                              rows.error().find("() refused: width or precision") != std::string::npos ||
                              rows.error() == "ESCAPE expression must be a single character",
                          rows.error());
        return 0;
    }
    KORVEL_FUZZ_CHECK(rows->size() == 1, sql);
    const ojson& row = (*rows)[0];
    std::string out = dump_compact(row);
    KORVEL_FUZZ_CHECK(parse_json_strict(out), out);
    if (data[0] % std::size(kStatements) == 0) {
        const ojson& p = params[0];
        const ojson& v = row["v"];
        // SQLite integers are signed 64-bit, so 9223372036854775808 is left out of the equality
        // check, as are floats.
        if (p.is_string() || p.is_number_integer() ||
            (p.is_number_unsigned() && p.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)))
            KORVEL_FUZZ_CHECK(v == p, out);
        if (p.is_null() || p.is_array() || p.is_object()) KORVEL_FUZZ_CHECK(v.is_null(), out);
        // SQLite has no boolean type, so true is expected back as 1 and false as 0.
        if (p.is_boolean()) KORVEL_FUZZ_CHECK(v == (p.get<bool>() ? 1 : 0), out);
    }
    return 0;
}
