/*
 * Checks how a database store behaves around its connection: before it is opened, when its
 * directory can't be used, after a lock holder ends by exception, and after a checkpoint. Tests
 * build a temporary home first, then a store, and most call init_database on it before use. One
 * helper runs the store operations and reduces each to its error text, so an unopened and a
 * poisoned store can be held to the same message. Another writes a two-line transcript and records
 * it as a session, which gives the later tests real rows to count, checkpoint and announce.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "database/queries.hpp"
#include "database/sessions.hpp"
#include "database_test_support.hpp"
#include "database/recording.hpp"
#include "providers/session_file_facts.hpp"

using namespace korvel;
using namespace korvel::test;

namespace {

// Every store operation, each reduced to its error text (empty: succeeded).
std::vector<std::pair<std::string, std::string>> run_all_operations(database::Store& store) {
    // Generic because the operations return different result types. Success becomes an empty
    // string, so an operation that wrongly succeeds fails the comparison with the expected error
    // text.
    auto text = [](const auto& r) { return r.ok() ? std::string() : r.error(); };
    return {
        {"stored_files", text(database::stored_files(store, "claude-code"))},
        {"get_unsynced_sessions", text(database::get_unsynced_sessions(store))},
        {"get_session_fingerprint", text(database::get_session_fingerprint(store, "x"))},
        {"mark_session_synced_if_unchanged", text(database::mark_session_synced_if_unchanged(store, "x", "f"))},
        {"mark_session_sync_failed", text(database::mark_session_sync_failed(store, "x", "r"))},
        {"mark_session_sync_failed_if_unchanged",
         text(database::mark_session_sync_failed_if_unchanged(store, "x", "r", "f"))},
        {"get_session_sync_state", text(database::get_session_sync_state(store, "x"))},
        {"checkpoint", text(store.checkpoint())},
        {"get_failed_sessions", text(database::get_failed_sessions(store))},
        {"get_all_projects", text(database::get_all_projects(store))},
        {"get_project_by_id", text(database::get_project_by_id(store, "p"))},
        {"quick_rate_session", text(database::quick_rate_session(store, "x", "meh"))},
        {"get_session_rating", text(database::get_session_rating(store, "x"))},
        {"get_full_session_by_id", text(database::get_full_session_by_id(store, "x"))},
        {"get_session_metrics", text(database::get_session_metrics(store, "x"))},
        {"execute_sql_query", text(database::execute_sql_query(store, "SELECT 1", {}))},
        {"insert_session_immediately",
         text(providers::db_helpers::insert_session_immediately(store, "claude-code", "p", "x", "/nope.jsonl", 1, std::nullopt, providers::db_helpers::read_session_file_facts))},
    };
}

// Records `file` (written anew, ending at `end`) through the recording.
Status record(database::Store& store, const std::string& provider, const std::string& session_id, const fs::path& file,
              const std::string& end = "2025-01-01T10:05:00.000Z") {
    // The first line supplies the start time and working directory, the last line the end time.
    // Two `end` values of the same form give files of equal size, so a later end changes the
    // content but not the byte count.
    write_file(file, R"({"type":"user","timestamp":"2025-01-01T10:00:00.000Z","cwd":"/w"})" "\n"
                     R"({"type":"assistant","timestamp":")" + end + R"("})" "\n");
    // The size is taken after the write, so it matches the file that the fact reader opens.
    return providers::db_helpers::insert_session_immediately(store, provider, "p", session_id, file, fs::file_size(file),
                                                             std::nullopt, providers::db_helpers::read_session_file_facts);
}

}  // namespace

TEST(DatabaseConnection, EveryOperationFailsBeforeInit) {
    TempHome home;
    database::Store store;
    // The name is streamed into the failure text because the assertion line is the same for all
    // operations.
    for (const auto& [name, error] : run_all_operations(store)) EXPECT_EQ(error, "Database not initialized") << name;
    // Nothing was created on the way.
    EXPECT_FALSE(fs::exists(home.path() / ".config/com.korvel.desktop/korvel.db"));
}

TEST(DatabaseConnection, UnusableDirectoryFailsInitAndLeavesNoConnection) {
    TempHome home;
    // A file where the application directory should be.
    write_file(home.path() / ".config/com.korvel.desktop", "");
    // init_database must report the path problem and leave the store as if it had not been opened,
    // which the query after it confirms.
    database::Store store;
    auto s = database::init_database(store);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Invalid path: " + (home.path() / ".config/com.korvel.desktop").string());
    EXPECT_EQ(database::execute_sql_query(store, "SELECT 1", {}).error(), "Database not initialized");
}

TEST(DatabaseConnection, HolderEndingByExceptionPoisonsTheMutex) {
    TempHome home;
    database::Store store;
    ASSERT_TRUE(database::init_database(store).ok());
    try {
        // The guard is local to the try block, so the throw destroys it during stack unwinding.
        // That is what marks the mutex as poisoned; letting it go out of scope normally would not
        // exercise this.
        auto lk = store.lock_connection();
        ASSERT_TRUE(lk.ok());
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    // A steady clock is used so a change of the system time can't distort the measured wait.
    // get_db_connection has to keep trying for at least 200 ms before it reports the error.
    auto t0 = std::chrono::steady_clock::now();
    auto r = store.get_db_connection();
    auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Database not initialized");
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    // The direct takers fail at once instead of ending the caller.
    for (const auto& [name, error] : run_all_operations(store)) EXPECT_EQ(error, "Database not initialized") << name;
}

TEST(DatabaseConnection, EachStoreKeepsItsOwnConnectionAndPoison) {
    TempHome home;
    // The first two stores open the same database under one temporary home, while the third is
    // left without init. Poison must therefore belong to the store object, not to the file.
    database::Store poisoned, healthy, never_opened;
    ASSERT_TRUE(database::init_database(poisoned).ok());
    ASSERT_TRUE(database::init_database(healthy).ok());
    try {
        auto lk = poisoned.lock_connection();
        ASSERT_TRUE(lk.ok());
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(database::execute_sql_query(poisoned, "SELECT 1", {}).error(), "Database not initialized");
    EXPECT_EQ(database::execute_sql_query(never_opened, "SELECT 1", {}).error(), "Database not initialized");
    // The same file through another store is untouched by either.
    ASSERT_TRUE(record(healthy, "codex", "other", home.path() / "other.jsonl"));
    auto rows = database::execute_sql_query(healthy, "SELECT session_id FROM agent_sessions", {});
    ASSERT_TRUE(rows.ok()) << rows.error();
    // Exactly one row: the session recorded through the healthy store.
    EXPECT_EQ(rows->size(), 1u);
}

TEST(DatabaseConnection, CheckpointLeavesNoWriteAheadLog) {
    TempHome home;
    database::Store store;
    ASSERT_TRUE(database::init_database(store).ok());
    // Twenty distinct session ids, s0 to s19, leave pages in the log for the checkpoint to move.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(record(store, "claude-code", "s" + std::to_string(i), home.path() / ("s" + std::to_string(i) + ".jsonl")));
    // SQLite names the write-ahead log after the database file with "-wal" appended.
    const fs::path wal = store.path().string() + "-wal";
    ASSERT_GT(fs::file_size(wal), 0u);
    ASSERT_TRUE(store.checkpoint());
    // The log is expected to be truncated to zero bytes rather than removed, since file_size
    // throws on a missing path.
    EXPECT_EQ(fs::file_size(wal), 0u);
    // Everything written is in the file itself: another connection reads it.
    database::Store other;
    // The first store is still open here, so the rows can't have reached the file through a
    // checkpoint made on closing it.
    ASSERT_TRUE(other.open(store.path()).ok());
    auto rows = database::execute_sql_query(other, "SELECT COUNT(*) AS n FROM agent_sessions", {});
    ASSERT_TRUE(rows.ok()) << rows.error();
    EXPECT_EQ((*rows)[0]["n"], 20);
}

TEST(DatabaseConnection, WritesWithoutHandleEmitNothing) {
    TempHome home;
    database::Store store;
    ASSERT_TRUE(database::init_database(store).ok());
    // A session whose end is known: completed on insert.
    const fs::path file = home.path() / "quiet.jsonl";
    // No app handle is set yet, so this insert has nobody to send an event to.
    ASSERT_TRUE(record(store, "claude-code", "quiet", file));
    auto rows = database::execute_sql_query(store, "SELECT session_id FROM agent_sessions WHERE session_end_time IS NOT NULL", {});
    ASSERT_EQ(rows->size(), 1u);
    // The "completed" line belongs with its event.
    auto logs = logging::read_provider_logs("database", std::nullopt);
    for (auto& e : *logs) EXPECT_EQ(e.message.find("completed on insert"), std::string::npos);

    auto emitter = std::make_shared<RecordingEmitter>();
    store.set_app_handle(emitter);
    // The same session id with an end four minutes later (10:05 to 10:09) makes this an update of
    // the existing row. Now that a handle is set, exactly one event is expected.
    ASSERT_TRUE(record(store, "claude-code", "quiet", file, "2025-01-01T10:09:00.000Z"));
    EXPECT_EQ(emitter->ids("session-updated"), std::vector<std::string>{"quiet"});
}
