/*
 * Sends SQL text through the bridge call against a test store and compares what comes back with
 * exact strings. Successful rows are dumped to compact JSON, so key order, number form and blob
 * encoding are all pinned, while failures are reduced to their error text. Parameters travel as
 * JSON values and are checked by the storage class the engine reports for them. Several tests read
 * the tables again after a refused or failed statement, to show that it left nothing behind.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "database/queries.hpp"
#include "database_test_support.hpp"

using namespace korvel;
using namespace korvel::test;
using database::execute_sql_query;

namespace {

class SqlBridge : public StoreTest {
protected:
    // Success folds to a fixed marker, so EXPECT_NE against that marker means "some error" without
    // pinning the engine's wording.
    std::string error_of(const std::string& text, std::vector<ojson> params = {}) {
        auto r = execute_sql_query(store, text, std::move(params));
        return r.ok() ? "<ok>" : r.error();
    }
    std::string dump_rows(const std::string& text, std::vector<ojson> params = {}) { return dump_compact(sql(text, std::move(params))); }
};

}  // namespace

TEST_F(SqlBridge, RowsAreObjectsWithKeysInByteOrder) {
    EXPECT_EQ(dump_rows("SELECT 1 AS b, 2 AS a, 3 AS B"), R"([{"B":3,"a":2,"b":1}])");
    // Column names may repeat but object keys cannot: the later column replaces the earlier one.
    EXPECT_EQ(dump_rows("SELECT 1 AS x, 2 AS x"), R"([{"x":2}])");
    // Blobs come back as base64: bytes 00 ff 10 give AP8Q. A literal such as 9e999 overflows to
    // infinity, which JSON lacks, so it turns into null.
    EXPECT_EQ(dump_rows("SELECT x'00ff10' AS b, x'' AS e, 9e999 AS inf, -9e999 AS ninf, 2.0 AS r, NULL AS n, "
                        "9223372036854775807 AS big"),
              R"([{"b":"AP8Q","big":9223372036854775807,"e":"","inf":null,"n":null,"ninf":null,"r":2.0}])");
    // The expected literal is split before the b because \xBD followed by b would read as one
    // longer hex escape.
    EXPECT_EQ(dump_rows("SELECT CAST(x'61ff62' AS TEXT) AS t"), "[{\"t\":\"a\xEF\xBF\xBD" "b\"}]");
    EXPECT_EQ(dump_rows("SELECT value AS v FROM json_each('[3,1,2]') ORDER BY value DESC"),
              R"([{"v":3},{"v":2},{"v":1}])");
}

TEST_F(SqlBridge, ParametersBindByJsonType) {
    // A column without a declared type has no affinity, so typeof reports the class that was
    // bound.
    native("CREATE TABLE p (v)");
    // Arrays and objects bind as NULL; 18446744073709551615 exceeds a signed 64-bit integer and
    // binds as a real.
    std::vector<ojson> params = {true, nullptr, ojson::array({1}), ojson::object({{"k", 1}}), "7",
                                 ojson::parse("18446744073709551615"), 3, ojson::parse("3.0"), -4, false};
    std::string placeholders = "(?)";
    for (std::size_t i = 1; i < params.size(); ++i) placeholders += ", (?)";
    EXPECT_EQ(dump_rows("INSERT INTO p (v) VALUES " + placeholders, params), "[]");
    EXPECT_EQ(dump_rows("SELECT typeof(v) AS t, v FROM p ORDER BY rowid"),
              R"([{"t":"integer","v":1},{"t":"null","v":null},{"t":"null","v":null},{"t":"null","v":null},)"
              R"({"t":"text","v":"7"},{"t":"real","v":1.8446744073709552e+19},{"t":"integer","v":3},)"
              R"({"t":"real","v":3.0},{"t":"integer","v":-4},{"t":"integer","v":0}])");
}

TEST_F(SqlBridge, ParameterCountMustMatch) {
    struct Case {
        const char* text;
        std::size_t given;
        int needed;
    } cases[] = {{"SELECT ?, ?", 3, 2}, {"SELECT ?, ?", 5, 2}, {"SELECT ?, ?", 1, 2}, {"SELECT 1", 1, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(error_of(c.text, std::vector<ojson>(c.given, 1)),
                  "Wrong number of parameters passed to query. Got " + std::to_string(c.given) + ", needed " +
                      std::to_string(c.needed))
            << c.text;
    EXPECT_EQ(error_of("SELECT 1"), "<ok>");
    native("CREATE TABLE t (v)");
    EXPECT_EQ(error_of("INSERT INTO t VALUES (?)", {1, 2}).substr(0, 20), "Wrong number of para");
    EXPECT_TRUE(sql("SELECT * FROM t").empty());
}

TEST_F(SqlBridge, OnlyOneStatementPerCall) {
    seed("INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size, "
         "created_at, uploaded_at) VALUES ('i', 'codex', 'p', 's', 'f', '/f', 1, 1, 1)");
    EXPECT_EQ(error_of("SELECT session_id FROM agent_sessions; DELETE FROM agent_sessions"),
              "Multiple statements provided");
    // The delete comes first here, yet the row is still counted below: the text is refused before
    // its first statement takes effect.
    EXPECT_EQ(error_of("DELETE FROM agent_sessions; SELECT 1"), "Multiple statements provided");
    EXPECT_EQ(error_of("SELECT 1; nonsense here"), "Multiple statements provided");
    EXPECT_EQ(sql("SELECT * FROM agent_sessions").size(), 1u);
    // Trailing separators and comments are not statements.
    EXPECT_EQ(dump_rows("SELECT 1 AS one; ; -- done\n/* end */"), R"([{"one":1}])");
    EXPECT_NE(error_of(""), "<ok>");
    EXPECT_NE(error_of("-- only a comment"), "<ok>");
}

TEST_F(SqlBridge, EngineErrorsKeepTheConnectionUsable) {
    EXPECT_EQ(error_of("SELEC 1"), "near \"SELEC\": syntax error in SELEC 1 at offset 0");
    EXPECT_EQ(error_of("SELECT * FROM nowhere"), "no such table: nowhere");
    native("CREATE TABLE u (v UNIQUE)");
    sql("INSERT INTO u VALUES (1)");
    // Row 2 goes in before 1 collides; the failed statement takes it out again, leaving just the
    // first insert.
    EXPECT_EQ(error_of("INSERT INTO u VALUES (2), (1)"), "UNIQUE constraint failed: u.v");
    EXPECT_EQ(dump_rows("SELECT v FROM u"), R"([{"v":1}])");
}

TEST_F(SqlBridge, RefusesOtherFilesAndOpenTransactions) {
    fs::path other = home.path() / "other.db";
    EXPECT_EQ(error_of("ATTACH DATABASE ? AS other", {other.string()}), "not authorized");
    EXPECT_FALSE(fs::exists(other));
    EXPECT_NE(error_of("SELECT load_extension('/nonexistent')"), "<ok>");

    native("CREATE TABLE t (v)");
    // Either statement would leave a transaction open after the call returned.
    EXPECT_NE(error_of("BEGIN"), "<ok>");
    EXPECT_NE(error_of("SAVEPOINT s"), "<ok>");
    // Nothing stayed open: this insert commits on its own and a native
    // store operation sees it.
    sql("INSERT INTO t VALUES (1)");
    auto rows = execute_sql_query(store, "SELECT COUNT(*) AS n FROM t", {});
    EXPECT_EQ((*rows)[0]["n"], 1);
    EXPECT_TRUE(database::get_failed_sessions(store).ok());
}
