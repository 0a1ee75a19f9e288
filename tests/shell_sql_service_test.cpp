#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "database/migrations.hpp"
#include "database/sql_guard.hpp"
#include "shell/sql_service.hpp"
#include "test_support.hpp"

namespace korvel::shell {
namespace {

int count_rows(const std::filesystem::path& file, const char* sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

TEST(ShellSqlService, PreloadCreatesAndMigratesOnce) {
    test::TempHome home;
    auto dir = home.path() / ".config" / "com.korvel.desktop";
    int runs = 0;
    SqlService sql(dir, {{"sqlite:korvel.db", [&](sqlite3* db) {
                             ++runs;
                             return database::apply_migrations(db);
                         }}});
    ASSERT_TRUE(sql.preload({"sqlite:korvel.db"}));
    ASSERT_TRUE(std::filesystem::exists(dir / "korvel.db"));
    auto again = sql.load("sqlite:korvel.db");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "sqlite:korvel.db");
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(count_rows(dir / "korvel.db", "SELECT count(*) FROM sqlite_master WHERE name = 'agent_sessions'"), 1);

    // A second run over the same file applies nothing twice.
    SqlService next(dir, {{"sqlite:korvel.db", database::apply_migrations}});
    EXPECT_TRUE(next.load("sqlite:korvel.db"));
}

TEST(ShellSqlService, ThePagesConnectionIsHardenedAfterItsMigrations) {
    test::TempHome home;
    SqlService sql(home.path() / "app", {{"sqlite:korvel.db", database::apply_migrations}});
    EXPECT_EQ(sql.connection("sqlite:korvel.db"), nullptr);
    ASSERT_TRUE(sql.load("sqlite:korvel.db"));
    sqlite3* db = sql.connection("sqlite:korvel.db");
    ASSERT_NE(db, nullptr);
    // The engine's message, empty when the statement ran to its end.
    auto run = [&](const std::string& text) -> std::string {
        sqlite3_stmt* st = nullptr;
        int r = sqlite3_prepare_v2(db, text.c_str(), -1, &st, nullptr);
        if (r == SQLITE_OK)
            while ((r = sqlite3_step(st)) == SQLITE_ROW) {
            }
        sqlite3_finalize(st);
        return r == SQLITE_OK || r == SQLITE_DONE ? "" : sqlite3_errmsg(db);
    };
    struct Case {
        std::string text;
        std::string error;  // its start
    } cases[] = {
        {"SELECT fts3_tokenizer('simple')", "not authorized to use function: fts3_tokenizer"},
        {"SELECT fts3_tokenizer('evil', x'4141414141414141')", "not authorized to use function: fts3_tokenizer"},
        {"PRAGMA synchronous = OFF", "not authorized"},
        {"PRAGMA writable_schema = ON", "not authorized"},
        {"PRAGMA journal_mode = OFF", "not authorized"},
        {"DROP TABLE agent_sessions", "not authorized"},
        {"CREATE TEMP VIEW agent_sessions AS SELECT 1", "not authorized"},
        {"CREATE UNIQUE INDEX one ON agent_sessions(provider)", "not authorized"},
        {"SELECT instr(replace(hex(zeroblob(1000000)), '0', 'a'), replace(hex(zeroblob(500000)), '0', 'a') || 'b')",
         "instr() refused"},
        {"SELECT instr('abc', 'c')", ""},
        {"ATTACH DATABASE '" + (home.path() / "x.db").string() + "' AS x", "not authorized"},
        {"SELECT zeroblob(" + std::to_string(database::kPageMaxValueBytes + 1) + ")", "string or blob too big"},
        {"SELECT COUNT(*) FROM agent_sessions", ""},
        {"PRAGMA table_info(agent_sessions)", ""},
        {"PRAGMA journal_mode", ""},
    };
    for (const auto& c : cases) {
        std::string e = run(c.text);
        EXPECT_EQ(e.substr(0, c.error.empty() ? std::string::npos : c.error.size()), c.error) << c.text;
    }
    EXPECT_FALSE(std::filesystem::exists(home.path() / "x.db"));
}

TEST(ShellSqlService, RefusesAddressesOutsideTheAppDirectory) {
    test::TempHome home;
    SqlService sql(home.path() / "app", {});
    for (const char* bad : {"sqlite:../escape.db", "sqlite:/etc/passwd", "sqlite:", "sqlite:..", "postgres:x", "korvel.db"}) {
        auto r = sql.load(bad);
        EXPECT_FALSE(r) << bad;
    }
    EXPECT_FALSE(std::filesystem::exists(home.path() / "escape.db"));
}

TEST(ShellSqlService, MigrationFailureFailsTheLoad) {
    test::TempHome home;
    SqlService sql(home.path() / "app", {{"sqlite:korvel.db", [](sqlite3*) { return Status(err("boom")); }}});
    auto r = sql.preload({"sqlite:korvel.db"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("boom"), std::string::npos);
}

}  // namespace
}  // namespace korvel::shell
