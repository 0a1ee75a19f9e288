/*
 * Checks SqlService against real SQLite files in a temporary home: how an address such as
 * sqlite:korvel.db becomes a file, when its migrations run, and what a page's statements may do.
 * Each service is built from a directory and a table from address to migration; load or preload
 * opens and migrates, then select and execute work on that connection. A hold or a deferral is set
 * before the call it is to affect. Results are read back through the service and, where the file
 * itself matters, through separate SQLite connections that know none of the service's rules.
 */
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "database/migrations.hpp"
#include "database/sql_guard.hpp"
#include "shell/sql_service.hpp"
#include "test_support.hpp"

namespace korvel::shell {
namespace {

// Runs one query on a connection of its own, apart from any SqlService, and returns the first
// column of the first row. The result stays -1 when the statement cannot be prepared or gives no
// row, so a table that does not exist is not taken for an empty one.
int count_rows(const std::filesystem::path& file, const char* sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int(st, 0);
    // Finalizing comes before closing, because sqlite3_close refuses while a statement is open.
    // After a failed prepare st is null, which finalize accepts.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

TEST(ShellSqlService, PreloadCreatesAndMigratesOnce) {
    test::TempHome home;
    auto dir = home.path() / ".config" / "com.korvel.desktop";
    int runs = 0;
    // The migration counts its own calls through a captured reference, so runs has to outlive the
    // service.
    SqlService sql(dir, {{"sqlite:korvel.db", [&](sqlite3* db) {
                             ++runs;
                             return database::apply_migrations(db);
                         }}});
    ASSERT_TRUE(sql.preload({"sqlite:korvel.db"}));
    ASSERT_TRUE(std::filesystem::exists(dir / "korvel.db"));
    // The address is already open after preload, so load answers with the address itself and
    // leaves runs at 1.
    auto again = sql.load("sqlite:korvel.db");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "sqlite:korvel.db");
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(count_rows(dir / "korvel.db", "SELECT count(*) FROM sqlite_master WHERE name = 'agent_sessions'"), 1);

    // A second run over the same file applies nothing twice.
    SqlService next(dir, {{"sqlite:korvel.db", database::apply_migrations}});
    EXPECT_TRUE(next.load("sqlite:korvel.db"));
}

TEST(ShellSqlService, AHeldFileIsReadOnlyUnmigratedOrNotOpenedAtAll) {
    test::TempHome home;
    auto dir = home.path() / "app";
    {
        // This service lives in its own block, so it is gone before the file is edited by hand
        // below.
        SqlService first(dir, {{"sqlite:korvel.db", database::apply_migrations}});
        ASSERT_TRUE(first.load("sqlite:korvel.db"));
    }
    // As a newer version leaves it: a migration this one does not know.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "korvel.db").c_str(), &db), SQLITE_OK);
    // The added row is one above the highest version, as if 5 were the last known and 6 had come
    // in. Leaving WAL mode puts the content into the main file, so comparing that single file
    // later is enough, and a switch back to WAL would show as changed header bytes.
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO korvel_migrations (version, description, success, checksum, execution_time) "
                           "SELECT max(version) + 1, 'later', 1, x'00', 0 FROM korvel_migrations; "
                           "PRAGMA journal_mode = DELETE;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    const std::string before = test::read_file(dir / "korvel.db");

    SqlService held(dir, {{"sqlite:korvel.db", database::apply_migrations}});
    // hold comes before load, since load decides how the file is opened. With ReadOnly the load
    // still succeeds, although the file carries an unknown migration.
    held.hold("sqlite:korvel.db", SqlService::Hold::ReadOnly);
    ASSERT_TRUE(held.load("sqlite:korvel.db"));
    auto rows = held.select("sqlite:korvel.db", "SELECT count(*) AS n FROM agent_sessions", {});
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ((*rows)[0]["n"], 0);
    // The table is empty, so a DELETE let through would succeed with a count of zero; the error
    // itself is what has to be checked.
    auto write = held.execute("sqlite:korvel.db", "DELETE FROM agent_sessions", {});
    EXPECT_FALSE(write);
    ASSERT_TRUE(held.close(std::nullopt));
    // Byte for byte the same file: neither a migration, nor a journal mode change, nor the DELETE
    // wrote to it.
    EXPECT_EQ(test::read_file(dir / "korvel.db"), before);

    SqlService refused(dir, {{"sqlite:korvel.db", database::apply_migrations}});
    refused.hold("sqlite:korvel.db", SqlService::Hold::Refused, "the store is damaged");
    auto r = refused.load("sqlite:korvel.db");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the store is damaged");
}

TEST(ShellSqlService, ThePagesConnectionIsHardenedAfterItsMigrations) {
    test::TempHome home;
    SqlService sql(home.path() / "app", {{"sqlite:korvel.db", database::apply_migrations}});
    EXPECT_EQ(sql.connection("sqlite:korvel.db"), nullptr);
    ASSERT_TRUE(sql.load("sqlite:korvel.db"));
    // The raw handle sends statements straight to SQLite, past select and execute, so a refusal
    // below comes from the connection's own settings.
    sqlite3* db = sql.connection("sqlite:korvel.db");
    ASSERT_NE(db, nullptr);
    // The engine's message, empty when the statement ran to its end.
    auto run = [&](const std::string& text) -> std::string {
        // The authorizer refuses while a statement is prepared, a size limit while it is stepped,
        // so both results go through r.
        sqlite3_stmt* st = nullptr;
        int r = sqlite3_prepare_v2(db, text.c_str(), -1, &st, nullptr);
        if (r == SQLITE_OK)
            while ((r = sqlite3_step(st)) == SQLITE_ROW) {
            }
        sqlite3_finalize(st);
        return r == SQLITE_OK || r == SQLITE_DONE ? "" : sqlite3_errmsg(db);
    };
    // In the large instr case hex turns 1,000,000 zero bytes into 2,000,000 characters, and the
    // needle has 1,000,001, ending in a b that does not occur. A plain search would try about a
    // million positions with up to a million characters each. The short instr stays allowed, as
    // does reading journal_mode while setting it is refused. A temporary view would shadow the
    // real table, since SQLite looks up unqualified names in temp first.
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
        // An expected text is compared as a prefix: "not authorized" has 14 characters, so the
        // first 14 of the message count. For an empty one the whole message is taken, because a
        // prefix of length 0 would match everything.
        EXPECT_EQ(e.substr(0, c.error.empty() ? std::string::npos : c.error.size()), c.error) << c.text;
    }
    EXPECT_FALSE(std::filesystem::exists(home.path() / "x.db"));
}

TEST(ShellSqlService, RefusesAddressesOutsideTheAppDirectory) {
    test::TempHome home;
    SqlService sql(home.path() / "app", {});
    // The bad forms are a climb out of the directory, an absolute path, an empty name, the parent
    // directory alone, another scheme and no scheme at all.
    for (const char* bad : {"sqlite:../escape.db", "sqlite:/etc/passwd", "sqlite:", "sqlite:..", "postgres:x", "korvel.db"}) {
        auto r = sql.load(bad);
        EXPECT_FALSE(r) << bad;
    }
    // The first address, resolved from the app directory, would land here.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "escape.db"));
}

TEST(ShellSqlService, MigrationFailureFailsTheLoad) {
    test::TempHome home;
    // Without a trailing return type, the explicit Status makes the lambda return what a migration
    // has to return.
    SqlService sql(home.path() / "app", {{"sqlite:korvel.db", [](sqlite3*) { return Status(err("boom")); }}});
    auto r = sql.preload({"sqlite:korvel.db"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("boom"), std::string::npos);
}

// A database of its own with one table, as the page would load it.
struct NotesDb {
    // Loads the database right away, so each test starts on an open, migrated connection. A
    // constructor cannot use ASSERT, hence EXPECT.
    NotesDb()
        : sql(home.path() / "app", {{"sqlite:notes.db", [](sqlite3* db) -> Status {
                                          // IF NOT EXISTS lets the migration run again over the
                                          // same file, as may happen when a closed database is
                                          // loaded anew.
                                          if (sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS notes(id INTEGER PRIMARY KEY, "
                                                               "body TEXT, n INTEGER)",
                                                           nullptr, nullptr, nullptr) != SQLITE_OK)
                                              return err(sqlite3_errmsg(db));
                                          return {};
                                      }}}) {
        EXPECT_TRUE(sql.load("sqlite:notes.db"));
    }
    Result<ojson> select(const std::string& q, std::vector<ojson> v = {}) {
        return sql.select("sqlite:notes.db", q, std::move(v));
    }
    Result<ojson> execute(const std::string& q, std::vector<ojson> v = {}) {
        return sql.execute("sqlite:notes.db", q, std::move(v));
    }
    // home is declared before sql because the constructor builds the service's path from it.
    // Destruction runs the other way round, so the service goes before its directory.
    test::TempHome home;
    SqlService sql;
};

TEST(ShellSqlService, SelectAndExecuteAnswerTheirShapes) {
    NotesDb db;
    auto ins = db.execute("INSERT INTO notes(body, n) VALUES (?, ?)", {ojson("first"), ojson(1)});
    ASSERT_TRUE(ins) << ins.error();
    // The outer parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(*ins, (ojson{{"rowsAffected", 1}, {"lastInsertId", 1}}));
    ASSERT_TRUE(db.execute("INSERT INTO notes(body, n) VALUES ('second', 2)"));
    auto upd = db.execute("UPDATE notes SET n = n + 10");
    ASSERT_TRUE(upd);
    // With no WHERE clause both rows change: n goes from 1 to 11 and from 2 to 12, the values read
    // back below.
    EXPECT_EQ(upd->at("rowsAffected"), 2);
    // A statement that changes nothing says so, not the last write's count.
    auto none = db.execute("UPDATE notes SET n = 0 WHERE id > 100");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->at("rowsAffected"), 0);

    auto rows = db.select("SELECT id, body, n FROM notes WHERE n > ? ORDER BY id", {ojson(0)});
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(*rows, (ojson::array({ojson{{"body", "first"}, {"id", 1}, {"n", 11}},
                                    ojson{{"body", "second"}, {"id", 2}, {"n", 12}}})));
    auto empty = db.select("SELECT id FROM notes WHERE id = ?", {ojson(99)});
    ASSERT_TRUE(empty);
    // No match is still a success, answered with an empty array and not with null.
    EXPECT_EQ(*empty, ojson::array());
}

TEST(ShellSqlService, TheStoresRulesHoldOnTheServicesConnection) {
    NotesDb db;
    // This row has to survive the DELETE and DROP cases; the select at the end expects it and
    // nothing else.
    ASSERT_TRUE(db.execute("INSERT INTO notes(body) VALUES ('kept')"));
    struct Case {
        bool execute;
        std::string sql;
        std::vector<ojson> values;
        std::string error;  // its start
    };
    // The flag picks execute or select. BEGIN is refused because a transaction is still open when
    // the statement ends. The instr needle here is all a, 1,000,000 characters against 2,000,000,
    // and would match at position 1, so even a short search is refused at this size. The last two
    // cases go one past their limits: one byte over kPageMaxValueBytes and one row over
    // kPageMaxRows.
    const Case cases[] = {
        {true, "SELECT * FROM notes", {}, "Execute returned results - did you mean to call query?"},
        // Refused before it runs: the insert leaves no row.
        {true, "INSERT INTO notes(body) VALUES ('returned') RETURNING id", {},
         "Execute returned results - did you mean to call query?"},
        {false, "SELECT 1; SELECT 2", {}, "Multiple statements provided"},
        {true, "DELETE FROM notes; DELETE FROM notes", {}, "Multiple statements provided"},
        {false, "SELECT ?", {}, "Wrong number of parameters passed to query. Got 0, needed 1"},
        {true, "DROP TABLE notes", {}, "not authorized"},
        {true, "CREATE TEMP TABLE t(x)", {}, "not authorized"},
        {true, "CREATE INDEX i ON notes(body)", {}, "not authorized"},
        {true, "PRAGMA synchronous = OFF", {}, "not authorized"},
        {true, "ATTACH DATABASE '" + (db.home.path() / "x.db").string() + "' AS x", {}, "not authorized"},
        {true, "BEGIN", {}, "Statement left a transaction open"},
        {false, "SELECT instr(replace(hex(zeroblob(1000000)), '0', 'a'), replace(hex(zeroblob(500000)), '0', 'a'))",
         {}, "instr() refused"},
        {false, "SELECT zeroblob(" + std::to_string(database::kPageMaxValueBytes + 1) + ")", {},
         "string or blob too big"},
        {false,
         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT " +
             std::to_string(database::kPageMaxRows + 1) + ") SELECT x FROM c",
         {}, "Query result has more than"},
    };
    for (const auto& c : cases) {
        auto r = c.execute ? db.execute(c.sql, c.values) : db.select(c.sql, c.values);
        ASSERT_FALSE(r) << c.sql;
        EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.sql << ": " << r.error();
    }
    EXPECT_FALSE(std::filesystem::exists(db.home.path() / "x.db"));
    auto rows = db.select("SELECT body FROM notes");
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(*rows, ojson::array({ojson{{"body", "kept"}}}));
}

TEST(ShellSqlService, AStatementPastTheTimeBoundEndsOnItsOwn) {
    NotesDb db;
    // The recursion has no LIMIT, and count(*) gives no row until it ends, so the row limit cannot
    // stop it; the time bound has to.
    auto r = db.select("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.code(), ErrorCode::Limit) << r.error();
    // The connection has to stay usable after a statement was cut short.
    EXPECT_TRUE(db.select("SELECT 1 AS one"));
}

TEST(ShellSqlService, OnlyLoadedDatabasesAndCloseLoadsAgainLater) {
    NotesDb db;
    // An address that was not loaded is an error for select, execute and close alike, and the
    // attempt must not create its file.
    auto other = db.sql.select("sqlite:other.db", "SELECT 1", {});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "database sqlite:other.db not loaded");
    EXPECT_FALSE(db.sql.execute("sqlite:other.db", "DELETE FROM notes", {}));
    EXPECT_FALSE(db.sql.close(std::string("sqlite:other.db")));
    EXPECT_FALSE(std::filesystem::exists(db.home.path() / "app" / "other.db"));

    ASSERT_TRUE(db.execute("INSERT INTO notes(body) VALUES ('before close')"));
    ASSERT_TRUE(db.sql.close(std::string("sqlite:notes.db")));
    EXPECT_EQ(db.sql.connection("sqlite:notes.db"), nullptr);
    // A database closed after a load is opened again by the next statement, unlike
    // sqlite:other.db, which had not been loaded before.
    auto rows = db.select("SELECT body FROM notes");
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(*rows, ojson::array({ojson{{"body", "before close"}}}));
    EXPECT_NE(db.sql.connection("sqlite:notes.db"), nullptr);
    // Loaded again, the connection holds the page's rules again.
    EXPECT_FALSE(db.execute("DROP TABLE notes"));

    ASSERT_TRUE(db.sql.close(std::nullopt));
    EXPECT_EQ(db.sql.connection("sqlite:notes.db"), nullptr);
    EXPECT_TRUE(db.execute("DELETE FROM notes"));
}

// Another program holds the file with an exclusive lock when the window
// starts: the load fails without waiting the statement timeout, and a
// deferred address is opened and migrated by the first statement after the
// holder lets go.
TEST(ShellSqlService, AFileHeldAtStartIsOpenedByTheFirstStatementOnceItIsFree) {
    test::TempHome home;
    auto dir = home.path() / ".config" / "com.korvel.desktop";
    // The holder opens the file before the service exists, so the directory has to be made here.
    std::filesystem::create_directories(dir);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "korvel.db").c_str(), &holder), SQLITE_OK);
    // BEGIN EXCLUSIVE takes the lock and the open transaction keeps it. Exclusive locking mode
    // holds on to it even after a COMMIT, until the connection closes.
    ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; CREATE TABLE held(x); ",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);

    SqlService sql(dir, {{"sqlite:korvel.db", database::apply_migrations}});
    ASSERT_FALSE(sql.preload({"sqlite:korvel.db"}));
    // defer marks the address for opening at a later statement, so the selects below need no load
    // call.
    sql.defer("sqlite:korvel.db");
    auto held = sql.select("sqlite:korvel.db", "SELECT COUNT(*) AS n FROM agent_sessions", {});
    ASSERT_FALSE(held);
    // The lock is still held, so this attempt fails as well, and no half-opened connection may
    // remain.
    EXPECT_EQ(sql.connection("sqlite:korvel.db"), nullptr);

    ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(holder);
    auto rows = sql.select("sqlite:korvel.db", "SELECT COUNT(*) AS n FROM agent_sessions", {});
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(*rows, ojson::array({ojson{{"n", 0}}}));
}

// A file read-only as the window meets it (root passes modes by, so a
// read-only bind mount of the file onto itself): the engine would open it
// for reading alone, and its migrations, all applied, write nothing. Such a
// connection is not kept as loaded; once the file is writable the next
// load opens it for writing.
TEST(ShellSqlService, AFileOnlyReadableIsNotLoadedAndLoadsOnceItIsWritable) {
    test::TempHome home;
    auto dir = home.path() / ".config" / "com.korvel.desktop";
    auto file = dir / "korvel.db";
    {
        // The file is created and fully migrated first, so the later migrations have nothing to
        // write and cannot be what reveals the read-only state.
        SqlService first(dir, {{"sqlite:korvel.db", database::apply_migrations}});
        ASSERT_TRUE(first.load("sqlite:korvel.db"));
        ASSERT_TRUE(first.close(std::nullopt));
    }
    bool mounted = false;
    if (::geteuid() == 0) {
        // Linux ignores the read-only flag while a bind mount is being made, so a second call
        // remounts it with MS_RDONLY. If that fails, the writable mount is taken off again and the
        // test is skipped.
        mounted = ::mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) == 0;
        if (mounted && ::mount(nullptr, file.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            ::umount2(file.c_str(), MNT_DETACH);
            mounted = false;
        }
    } else {
        std::filesystem::permissions(file, std::filesystem::perms::owner_read);
    }
    if (::geteuid() == 0 && !mounted) GTEST_SKIP() << "cannot bind-mount read-only here: " << std::strerror(errno);
    // Makes the file writable again, by unmounting it or by restoring the owner's permissions. The
    // work is done once, from the explicit call or from the destructor, so an assertion that
    // returns early does not leave the mount under the temporary home. The object is declared
    // after home and therefore destroyed before it.
    struct Lift {
        std::filesystem::path file;
        bool mounted;
        bool done = false;
        void operator()() {
            if (done) return;
            done = true;
            if (mounted)
                ::umount2(file.c_str(), MNT_DETACH);
            else
                std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        }
        ~Lift() { (*this)(); }
    } lift{file, mounted};

    SqlService sql(dir, {{"sqlite:korvel.db", database::apply_migrations}});
    auto ro = sql.load("sqlite:korvel.db");
    ASSERT_FALSE(ro);
    EXPECT_EQ(ro.error(), "Failed to open database sqlite:korvel.db: the file is read-only");
    // A read-only connection left here could be taken for a loaded one by the next load, which
    // would then not open the file for writing.
    EXPECT_EQ(sql.connection("sqlite:korvel.db"), nullptr);

    lift();
    ASSERT_TRUE(sql.load("sqlite:korvel.db"));
    // A DELETE needs a connection open for writing even when there are no rows to delete.
    auto wrote = sql.execute("sqlite:korvel.db", "DELETE FROM agent_sessions", {});
    ASSERT_TRUE(wrote) << wrote.error();
}

}  // namespace
}  // namespace korvel::shell

namespace korvel::shell {
namespace {

// Returns ok for a sound file, the first reported problem otherwise, and an empty string when the
// check could not run, which a comparison with ok also fails.
std::string integrity(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

}  // namespace

// korvel.db removed, or replaced by a rename (a restore, a sync tool), while
// the page's connection has writes of its own in the log: the page goes on
// with the file at the path, and none of its old writes reach it.
TEST(ShellSqlService, AFileRemovedOrReplacedAtItsPathIsOpenedAnewAndGetsNoneOfTheOldLog) {
    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced by a rename" : "removed");
        test::TempHome home;
        auto dir = home.path() / "app";
        const auto file = dir / "korvel.db";
        SqlService sql(dir, {{"sqlite:korvel.db", database::apply_migrations}});
        ASSERT_TRUE(sql.load("sqlite:korvel.db"));
        auto insert = [&](const std::string& id) {
            return sql.execute("sqlite:korvel.db",
                               "INSERT INTO projects (id, name, cwd, type, created_at, updated_at) "
                               "VALUES (?, 'n', ?, 'generic', 1, 1)",
                               {ojson(id), ojson("/w/" + id)});
        };
        ASSERT_TRUE(insert("before"));
        // The log next to the file must hold something, or the rename below would leave no old log
        // behind to test with.
        ASSERT_GT(std::filesystem::file_size(dir / "korvel.db-wal"), 0u);

        // No log lies beside the file under this new name, so a row found in it later must be in
        // the main file.
        const auto kept = home.path() / "kept.db";
        // Only the main file moves. The log stays under its old name, where a new database at that
        // path could pick it up. The open connection follows the moved file, as a rename does not
        // affect open descriptors.
        std::filesystem::rename(file, kept);
        if (replaced) {
            const auto other = home.path() / "other";
            SqlService make(other, {{"sqlite:korvel.db", database::apply_migrations}});
            ASSERT_TRUE(make.load("sqlite:korvel.db"));
            ASSERT_TRUE(make.execute("sqlite:korvel.db",
                                     "INSERT INTO projects (id, name, cwd, type, created_at, updated_at) "
                                     "VALUES ('restored', 'n', '/w/restored', 'generic', 1, 1)",
                                     {}));
            // Closing the last connection moves its log into the main file, so the single file
            // renamed next is complete.
            ASSERT_TRUE(make.close(std::nullopt));
            std::filesystem::rename(other / "korvel.db", file);
        }

        // No load or close comes in between: this statement itself has to notice that the path
        // leads to no file or to another one.
        auto rows = sql.select("sqlite:korvel.db", "SELECT id FROM projects ORDER BY id", {});
        ASSERT_TRUE(rows) << rows.error();
        // A removed file gives a new, migrated and empty database; a replaced one shows just the
        // row it came with.
        EXPECT_EQ(*rows, replaced ? ojson::array({ojson{{"id", "restored"}}}) : ojson::array());
        ASSERT_TRUE(insert("after"));
        ASSERT_TRUE(sql.close(std::nullopt));

        EXPECT_EQ(integrity(file), "ok");
        EXPECT_EQ(count_rows(file, "SELECT count(*) FROM projects WHERE id = 'before'"), 0);
        EXPECT_EQ(count_rows(file, "SELECT count(*) FROM projects WHERE id = 'after'"), 1);
        // What went into the old file stays with it, wherever it went.
        EXPECT_EQ(count_rows(kept, "SELECT count(*) FROM projects WHERE id = 'before'"), 1);
    }
}

}  // namespace korvel::shell
