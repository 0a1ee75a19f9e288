/*
 * Exercises the SQLite schema migrations and the choice of database file. Most tests open their
 * own in-memory `Db`, bring it to some version, plant rows or damage, and read the result back as
 * text. There are two ways up: `apply_migrations` runs the list and records each version in a
 * bookkeeping table, while `Db::scripts` runs a range of scripts without recording it, so a test
 * can stop between versions and insert old-style rows. The last two tests work on environment
 * variables and a file under a temporary home instead. Totals such as 25 migrations are written
 * out as literals, so adding a migration means updating them.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>

#include "database/migrations.hpp"
#include "database_test_support.hpp"

using namespace korvel;
using namespace korvel::test;

namespace {

// Owns one in-memory connection. Its contents vanish when the destructor closes it, so instances
// share no data.
struct Db {
    sqlite3* db = nullptr;
    Db() {
        sqlite3_open(":memory:", &db);
        // SQLite normally leaves foreign key enforcement off, and the setting belongs to the
        // connection. The cascade and the rejected insert in `DefaultsAndCascade` rely on it.
        sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    }
    ~Db() { sqlite3_close(db); }
    // Runs one or more statements separated by semicolons. A failed `ASSERT_EQ` returns from this
    // helper only, so the calling test is marked as failed but carries on with its next line.
    void exec(const std::string& s) {
        char* msg = nullptr;
        int rc = sqlite3_exec(db, s.c_str(), nullptr, nullptr, &msg);
        ASSERT_EQ(rc, SQLITE_OK) << s << ": " << (msg ? msg : "");
    }
    // Runs the scripts of versions [from, to] without bookkeeping.
    void scripts(int from, int to) {
        // Both ends are inclusive, so `scripts(21, 21)` runs a single version. Scripts run in list
        // order, and the bookkeeping table stays untouched; a test that calls `apply_migrations`
        // afterwards has to write those rows itself.
        for (const auto& m : database::migrations())
            if (m.version >= from && m.version <= to) exec(m.sql);
    }
    // Collects the first column of each row as text, with SQL NULL turned into the word "NULL" so
    // that expected lists can name it. If the query fails to prepare, the failure is recorded,
    // `st` stays null, the loop ends at once and the result is empty.
    std::vector<std::string> column(const std::string& s) {
        std::vector<std::string> out;
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, s.c_str(), -1, &st, nullptr), SQLITE_OK) << s;
        while (sqlite3_step(st) == SQLITE_ROW) {
            auto* t = sqlite3_column_text(st, 0);
            out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
        sqlite3_finalize(st);
        return out;
    }
    std::string scalar(const std::string& s) {
        auto c = column(s);
        return c.empty() ? "<none>" : c[0];
    }
};

// Names only columns that exist by version 4, because `DataStepsOfLaterMigrations` inserts with it
// at that point; the same text must also fit the final schema. Columns left out take their
// defaults.
const char* kInsertSession =
    "INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size, "
    "created_at, uploaded_at) VALUES ('%s', 'claude-code', 'p', '%s', 'f', '/f', 1, 1, 1)";

// Fills in the row id and then the session id. The values are pasted without SQL escaping and the
// result is cut at 511 characters, so pass short ids without quotes.
std::string insert_session(const std::string& id, const std::string& sid) {
    char buf[512];
    std::snprintf(buf, sizeof buf, kInsertSession, id.c_str(), sid.c_str());
    return buf;
}

}  // namespace

TEST(DatabaseSchema, ListIsOrderedMigrations) {
    const auto& list = database::migrations();
    ASSERT_EQ(list.size(), 25u);
    // Versions run from 1 without gaps, so version v sits at index v - 1.
    // `FailingMigrationLeavesNoRowAndNoChange` looks its migrations up that way.
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].version, static_cast<int>(i) + 1);
    EXPECT_EQ(list[0].description, "create_agent_sessions");
    EXPECT_EQ(list[8].description, "create_session_assessments");
    EXPECT_EQ(list[19].description, "remove_peak_context_tokens");
    EXPECT_EQ(list[20].description, "add_session_list_indexes");
    EXPECT_EQ(list[21].description, "add_recorded_from_history");
    EXPECT_EQ(list[22].description, "add_file_mtime_drop_duplicate_indexes");
    EXPECT_EQ(list[23].description, "add_upload_counts");
    EXPECT_EQ(list[24].description, "create_history_scan_files");
}

TEST(DatabaseSchema, FreshDatabaseHasFinalColumnsAndIndexes) {
    Db d;
    ASSERT_TRUE(database::apply_migrations(d.db).ok());
    EXPECT_EQ(d.column("SELECT name FROM pragma_table_info('agent_sessions')").size(), 35u);
    EXPECT_EQ(d.column("SELECT name FROM pragma_table_info('session_metrics')").size(), 63u);
    EXPECT_EQ(d.column("SELECT name FROM pragma_table_info('projects')").size(), 7u);
    EXPECT_EQ(d.column("SELECT name FROM pragma_table_info('session_assessments')").size(), 9u);
    auto metrics = d.column("SELECT name FROM pragma_table_info('session_metrics')");
    EXPECT_EQ(metrics.back(), "context_length");
    // Earlier versions had this column; its values move to `context_length`, as
    // `DataStepsOfLaterMigrations` shows.
    EXPECT_EQ(std::count(metrics.begin(), metrics.end(), "peak_context_tokens"), 0);
    EXPECT_EQ(std::count(metrics.begin(), metrics.end(), "per_message_tokens"), 0);
    auto sessions = d.column("SELECT name FROM pragma_table_info('agent_sessions')");
    // Positions count from zero, so `cwd` is the 25th column. These checks pin the column order as
    // well as the names.
    EXPECT_EQ(sessions[24], "cwd");
    EXPECT_EQ(sessions[32], "latest_commit_hash");
    EXPECT_EQ(sessions.back(), "file_mtime_ns");

    // The name filter leaves out the indexes SQLite creates itself for primary key and unique
    // constraints.
    auto indexes = d.column("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    // Three of them later dropped as served by others.
    EXPECT_EQ(indexes.size(), 10u + 3u + 3u + 4u + 3u - 3u + 2u);
    EXPECT_EQ(d.scalar("SELECT \"unique\" FROM pragma_index_list('agent_sessions') WHERE name = "
                       "'agent_sessions_session_id_unique'"),
              "1");

    // Packs each bookkeeping row into one string: version, success flag, checksum length in bytes,
    // and whether the time is non-negative. "25:1:48:1" is version 25, successful, with a 48-byte
    // checksum. The comparison needs its parentheses because || binds tighter than >=.
    auto rows = d.column(std::string("SELECT version || ':' || success || ':' || length(checksum) || ':' || "
                                     "(execution_time >= 0) FROM ") +
                         database::kMigrationTable + " ORDER BY version");
    ASSERT_EQ(rows.size(), 25u);
    EXPECT_EQ(rows.front(), "1:1:48:1");
    EXPECT_EQ(rows.back(), "25:1:48:1");
}

TEST(DatabaseSchema, SecondApplyRunsNothingAndKeepsBookkeeping) {
    Db d;
    ASSERT_TRUE(database::apply_migrations(d.db).ok());
    // Folds the bookkeeping rows into a single string, so one comparison covers them all. hex()
    // makes the checksum blob printable.
    std::string q = std::string("SELECT group_concat(version || installed_on || hex(checksum) || execution_time) FROM ") +
                    database::kMigrationTable;
    std::string before = d.scalar(q);
    // A column addition run twice would fail with "duplicate column".
    ASSERT_TRUE(database::apply_migrations(d.db).ok());
    EXPECT_EQ(d.scalar(q), before);
}

TEST(DatabaseSchema, DefaultsAndCascade) {
    Db d;
    ASSERT_TRUE(database::apply_migrations(d.db).ok());
    d.exec(insert_session("r1", "s1"));
    // The four defaults are joined without separators: "pending", "pending", "not_started" and 0.
    EXPECT_EQ(d.scalar("SELECT core_metrics_status || processing_status || assessment_status || synced_to_server "
                       "FROM agent_sessions"),
              "pendingpendingnot_started0");

    d.exec("INSERT INTO session_assessments (id, session_id, provider, responses, completed_at) "
           "VALUES ('a1', 's1', 'claude-code', '{}', 5)");
    auto now_ms = std::stoll(d.scalar("SELECT unixepoch() * 1000"));
    auto created = std::stoll(d.scalar("SELECT created_at FROM session_assessments"));
    // Shows that the default for `created_at` is in milliseconds. unixepoch() counts whole
    // seconds, so the product can trail the clock by almost 1000 ms; the 5000 ms margin covers
    // that and the time between statements.
    EXPECT_LE(std::llabs(now_ms - created), 5000);

    d.exec("INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at) VALUES ('m1', 's1', 'c', 1, 1)");
    d.exec("DELETE FROM agent_sessions WHERE session_id = 's1'");
    EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM session_assessments"), "0");
    // Assessments go with their session, but metrics for the same session id stay behind.
    EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM session_metrics"), "1");

    char* msg = nullptr;
    int rc = sqlite3_exec(d.db,
                          "INSERT INTO session_assessments (id, session_id, provider, responses, completed_at) "
                          "VALUES ('a2', 'nope', 'claude-code', '{}', 5)",
                          nullptr, nullptr, &msg);
    EXPECT_NE(rc, SQLITE_OK);
    EXPECT_STREQ(msg, "FOREIGN KEY constraint failed");
    sqlite3_free(msg);
}

TEST(DatabaseSchema, DataStepsOfLaterMigrations) {
    Db d;
    d.scripts(1, 4);
    // Two rows can share the session id "dup" at version 4. After versions 5 to 11 only the one
    // whose id starts with f remains, beside "single", which the unique index on session_id in the
    // final schema depends on.
    d.exec(insert_session("a0000000-0000-4000-8000-000000000000", "dup"));
    d.exec(insert_session("f0000000-0000-4000-8000-000000000000", "dup"));
    d.exec(insert_session("b0000000-0000-4000-8000-000000000000", "single"));
    d.scripts(5, 11);
    EXPECT_EQ(d.column("SELECT id FROM agent_sessions ORDER BY id"),
              (std::vector<std::string>{"b0000000-0000-4000-8000-000000000000", "f0000000-0000-4000-8000-000000000000"}));
    EXPECT_EQ(d.scalar("SELECT core_metrics_status FROM agent_sessions LIMIT 1"), "pending");

    // No sessions "s1" or "s2" exist here, yet the insert passes with foreign keys on, since
    // metrics do not require a session row. One row has tips and the other NULL, to show that both
    // survive the move to `quality_improvement_tips`.
    d.exec("INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at, improvement_tips) "
           "VALUES ('m1', 's1', 'c', 1, 1, '[\"tip\"]'), ('m2', 's2', 'c', 1, 1, NULL)");
    d.scripts(12, 17);
    EXPECT_EQ(d.column("SELECT quality_improvement_tips FROM session_metrics ORDER BY id"),
              (std::vector<std::string>{"[\"tip\"]", "NULL"}));
    // Must run before version 20 removes the column. The 4242 then has to turn up in
    // `context_length`, while m2, never set, stays NULL.
    d.exec("UPDATE session_metrics SET peak_context_tokens = 4242 WHERE id = 'm1'");
    d.scripts(18, 20);
    EXPECT_EQ(d.column("SELECT context_length FROM session_metrics ORDER BY id"),
              (std::vector<std::string>{"4242", "NULL"}));

    // Rows first written well after their session ended came from history.
    d.scripts(21, 21);
    // "dup" was written 900000 after its end and counts as history; "single", only 100000 after,
    // does not. The cut-off therefore lies between those gaps. "running" is inserted without an
    // end time and also gets 0.
    d.exec("UPDATE agent_sessions SET created_at = 1000000, session_end_time = 100000 WHERE session_id = 'dup'");
    d.exec("UPDATE agent_sessions SET created_at = 1000000, session_end_time = 900000 WHERE session_id = 'single'");
    d.exec(insert_session("c0000000-0000-4000-8000-000000000000", "running"));
    d.scripts(22, 22);
    EXPECT_EQ(d.column("SELECT session_id || ':' || recorded_from_history FROM agent_sessions ORDER BY session_id"),
              (std::vector<std::string>{"dup:1", "running:0", "single:0"}));
}

// The indexes dropped as duplicates leave every lookup the window and the
// recorder make on an index: the unique one by session id, the composite
// ones by provider and by project.
TEST(DatabaseSchema, LookupsKeepAnIndexAfterDuplicatesAreDropped) {
    Db d;
    ASSERT_TRUE(database::apply_migrations(d.db).ok());
    for (const char* gone : {"agent_sessions_session_idx", "agent_sessions_provider_idx", "agent_sessions_project_id_idx"})
        EXPECT_EQ(d.scalar(std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + gone + "'"), "0") << gone;
    // Pairs a query with the index its plan must name. The queries are only explained, not run, so
    // the ? parameters need no values.
    struct Case {
        const char* query;
        const char* index;
    } cases[] = {
        {"SELECT file_size, file_mtime_ns FROM agent_sessions WHERE session_id = ?", "agent_sessions_session_id_unique"},
        {"SELECT session_id FROM agent_sessions s WHERE s.provider = ? ORDER BY s.session_end_time DESC NULLS LAST LIMIT 50",
         "agent_sessions_provider_end_time_idx"},
        {"SELECT session_id FROM agent_sessions s WHERE s.project_id = ? ORDER BY s.session_end_time DESC NULLS LAST",
         "agent_sessions_project_end_time_idx"},
        {"SELECT MAX(session_end_time) FROM agent_sessions WHERE project_id = ?", "agent_sessions_project_end_time_idx"},
        {"SELECT p.* FROM projects p JOIN agent_sessions s ON p.id = s.project_id WHERE s.session_id = ? LIMIT 1",
         "agent_sessions_session_id_unique"},
    };
    for (const auto& c : cases) {
        // Joins the plan steps into one string. Column 3 of EXPLAIN QUERY PLAN holds the readable
        // detail, which names the index used, so a plain substring search is enough.
        std::string plan;
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(d.db, (std::string("EXPLAIN QUERY PLAN ") + c.query).c_str(), -1, &st, nullptr),
                  SQLITE_OK)
            << c.query;
        while (sqlite3_step(st) == SQLITE_ROW) plan += reinterpret_cast<const char*>(sqlite3_column_text(st, 3)) + std::string("; ");
        sqlite3_finalize(st);
        EXPECT_NE(plan.find(c.index), std::string::npos) << c.query << "\n" << plan;
    }
}

TEST(DatabaseSchema, RefusesInconsistentBookkeeping) {
    const std::string table = database::kMigrationTable;
    // Each case damages a correctly migrated database in one way and gives a fragment of the error
    // expected from the next `apply_migrations`. The unknown version is the list size plus one, 26
    // for 25 migrations, so it stays unknown as the list grows.
    struct Case {
        const char* name;
        std::string tamper;
        const char* expected;
    } cases[] = {
        {"changed checksum", "UPDATE " + table + " SET checksum = x'00' WHERE version = 3", "was changed"},
        {"unknown version",
         "INSERT INTO " + table + " (version, description, success, checksum, execution_time) VALUES (" +
             std::to_string(database::migrations().size() + 1) + ", 'x', 1, x'00', 0)",
         "unknown"},
        {"failed migration", "UPDATE " + table + " SET success = 0 WHERE version = 20", "not successful"},
    };
    for (const auto& c : cases) {
        // A new database per case keeps one case's damage from triggering the error of another.
        Db d;
        ASSERT_TRUE(database::apply_migrations(d.db).ok());
        d.exec(c.tamper);
        auto s = database::apply_migrations(d.db);
        ASSERT_FALSE(s.ok()) << c.name;
        EXPECT_NE(s.error().find(c.expected), std::string::npos) << c.name << ": " << s.error();
    }
}

TEST(DatabaseSchema, FailingMigrationLeavesNoRowAndNoChange) {
    Db d;
    d.scripts(1, 2);
    // Simulate a database that already has the column migration 3 adds,
    // while the bookkeeping knows only versions 1 and 2.
    d.exec("ALTER TABLE agent_sessions ADD COLUMN cwd TEXT");
    std::string t = database::kMigrationTable;
    // Created by hand because `scripts` records nothing. Without rows for versions 1 and 2,
    // `apply_migrations` would have no sign that they had already run.
    d.exec("CREATE TABLE " + t +
           " (version BIGINT PRIMARY KEY, description TEXT NOT NULL, installed_on TIMESTAMP NOT NULL DEFAULT "
           "CURRENT_TIMESTAMP, success BOOLEAN NOT NULL, checksum BLOB NOT NULL, execution_time BIGINT NOT NULL)");
    for (int v : {1, 2}) {
        const auto& m = database::migrations()[v - 1];
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(d.db,
                           ("INSERT INTO " + t + " (version, description, success, checksum, execution_time) VALUES (?, ?, 1, ?, 0)").c_str(),
                           -1, &st, nullptr);
        // The recorded checksum has to be the real one; a different value is refused as changed,
        // and the run would stop for that reason instead of at migration 3.
        auto sum = database::migration_checksum(m.sql);
        sqlite3_bind_int(st, 1, v);
        sqlite3_bind_text(st, 2, m.description.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 3, sum.data(), static_cast<int>(sum.size()), SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_finalize(st);
    }
    auto s = database::apply_migrations(d.db);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().find("Migration 3"), std::string::npos) << s.error();
    // With the maximum still 2, neither the failed migration nor a later one was recorded. The
    // missing index shows that migration 3 left no partial work behind.
    EXPECT_EQ(d.scalar("SELECT MAX(version) FROM " + t), "2");
    EXPECT_EQ(d.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'agent_sessions_cwd_idx'"), "0");
}

// A store whose rows predate the upload counts gets them counted once, by
// the migration that adds them; from then on the triggers keep them.
TEST(DatabaseSchema, UploadCountsStartFromTheRowsAlreadyStored) {
    Db d;
    ASSERT_TRUE(database::apply_migrations(d.db).ok());
    // Back to the store as the previous version left it.
    d.exec("DROP TRIGGER upload_counts_insert; DROP TRIGGER upload_counts_update; DROP TRIGGER upload_counts_delete; "
           "DROP TABLE upload_counts; DELETE FROM " + std::string(database::kMigrationTable) + " WHERE version = 24");
    d.exec("INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size, "
           "session_start_time, session_end_time, created_at, uploaded_at, synced_to_server, sync_failed_reason, "
           "core_metrics_status) VALUES "
           "('1', 'claude-code', 'p', 's1', 'f', '/f', 1, 1, 2, 1, 1, 0, NULL, 'pending'), "
           "('2', 'claude-code', 'p', 's2', 'f', '/f', 1, 1, 2, 1, 1, 0, NULL, 'completed'), "
           "('3', 'claude-code', 'p', 's3', 'f', '/f', 1, 1, NULL, 1, 1, 0, NULL, 'completed'), "
           "('4', 'claude-code', 'p', 's4', 'f', '/f', 1, 1, 2, 1, 1, 1, NULL, 'completed'), "
           "('5', 'claude-code', 'p', 's5', 'f', '/f', 1, 1, 2, 1, 1, 0, 'boom', 'completed'), "
           "('6', 'codex', 'p', 's6', 'f', '/f', 1, 1, 2, 1, 1, 0, NULL, NULL), "
           "('7', 'codex', 'p', 's7', 'f', '/f', 1, NULL, 2, 1, 1, 1, '', 'pending')");
    ASSERT_TRUE(database::apply_migrations(d.db).ok());
    const std::string counts = "SELECT group_concat(provider || ':' || ready || ':' || done || ':' || failed, ' ') "
                               "FROM (SELECT * FROM upload_counts ORDER BY provider)";
    // For claude-code, rows 1 and 2 are ready, 4 is done, 5 failed, and 3 counts nowhere because
    // it has no end time. For codex, row 6 is ready even with a NULL status, and row 7 counts as
    // failed although it is synced: an empty reason is still not NULL.
    EXPECT_EQ(d.scalar(counts), "claude-code:2:1:1 codex:1:0:1");
    d.exec("UPDATE agent_sessions SET synced_to_server = 1 WHERE id = '1'");
    d.exec("DELETE FROM agent_sessions WHERE id = '7'");
    // The triggers have now adjusted the counts. Row 1 leaves ready, 2 to 1, but done stays at 1
    // because its metrics status is still "pending", unlike row 4. Deleting row 7 takes codex's
    // failed count from 1 to 0.
    EXPECT_EQ(d.scalar(counts), "claude-code:1:1:1 codex:1:0:0");
}

TEST(DatabasePath, FollowsXdgConfigHomeOnlyWhenAbsolute) {
    TempHome home;
    // Set as a decoy: the data directory must have no effect on the path.
    setenv("XDG_DATA_HOME", "/tmp/elsewhere", 1);
    setenv("XDG_CONFIG_HOME", "/tmp/x", 1);
    EXPECT_EQ(database::database_path()->string(), "/tmp/x/com.korvel.desktop/korvel.db");
    // A relative value is treated like an unset one, and both fall back to .config under the home
    // directory.
    setenv("XDG_CONFIG_HOME", "relative/dir", 1);
    EXPECT_EQ(*database::database_path(), home.path() / ".config/com.korvel.desktop/korvel.db");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(*database::database_path(), home.path() / ".config/com.korvel.desktop/korvel.db");
}

TEST(DatabasePath, FreshStartCreatesMigratedFileAndLogsEachOpen) {
    TempHome home;
    database::Store store;
    ASSERT_TRUE(database::init_database(store).ok());
    auto path = home.path() / ".config/com.korvel.desktop/korvel.db";
    EXPECT_TRUE(fs::exists(path));
    // Opening again with the same store must succeed without adding bookkeeping rows, so the count
    // below is still 25.
    ASSERT_TRUE(database::init_database(store).ok());
    auto rows = database::execute_sql_query(store, std::string("SELECT COUNT(*) AS n FROM ") + database::kMigrationTable, {});
    ASSERT_TRUE(rows.ok()) << rows.error();
    EXPECT_EQ((*rows)[0]["n"], 25);
    auto logs = logging::read_provider_logs("database", std::nullopt);
    ASSERT_TRUE(logs.ok());
    int opened = 0;
    // Compares the whole message including the quoted path, so only openings of this file count:
    // one for each `init_database` call.
    for (auto& e : *logs)
        if (e.message == "✓ Database connection established at \"" + path.string() + "\"") ++opened;
    EXPECT_EQ(opened, 2);
}
