#include <gtest/gtest.h>

#include <filesystem>

#include "database/migrations.hpp"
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
