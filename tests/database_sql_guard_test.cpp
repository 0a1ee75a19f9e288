// What the interface's SQL may do on the store's connection, and what one
// runaway statement costs the store: nothing beyond its own failure.

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "database/recording.hpp"
#include "providers/session_file_facts.hpp"
#include "database/sessions.hpp"
#include "database/sql_guard.hpp"
#include "database_test_support.hpp"

using namespace korvel;
using namespace korvel::test;

// The replaced allocation functions below pair malloc with free; GCC cannot
// tell them from the library's.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Armed by one test: the allocation after this many more throws.
thread_local long allocations_until_failure = -1;
}  // namespace

// A negative counter means disarmed. Otherwise it is the number of allocations still allowed: with
// 2, two succeed (2 to 1, 1 to 0) and the third sees 0 and throws. The decrement happens on that
// throwing call too, so the counter ends at -1 and the failure fires once. The counter is per
// thread, so allocations made by other threads are not touched.
void* operator new(std::size_t n) {
    if (allocations_until_failure >= 0 && allocations_until_failure-- == 0) throw std::bad_alloc();
    // malloc(0) may return null, which would look like exhausted memory, so a zero-byte request
    // asks for one byte.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Both forms of delete are replaced along with new, because memory that came from malloc has to go
// back through free, whichever form the compiler picks.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

class SqlGuardTest : public StoreTest {
protected:
    // Hands back the whole Result, so a test can check the error text and the error code as well
    // as the rows.
    Result<std::vector<ojson>> run(const std::string& text, std::vector<ojson> params = {}) {
        return database::execute_sql_query(store, text, std::move(params));
    }
    // The first column of the first row, as text.
    std::string scalar(const std::string& text) {
        ojson rows = sql(text);
        // Covers both an empty result and a row without columns, so a probe that finds nothing
        // still yields a string that can be compared.
        if (rows.empty() || rows[0].empty()) return "<none>";
        // Takes the first key of the row object. Row keys are in byte order, not in select order,
        // so a query given to scalar should select a single column.
        const ojson& v = rows[0].begin().value();
        // A string is returned bare, since dump would put quotes around it; a number goes through
        // dump, so 1 becomes "1".
        return v.is_string() ? v.get<std::string>() : v.dump();
    }
    // What the store must still do after any one refused or stopped call.
    void expect_store_works(const std::string& after) {
        // The count of earlier "after-" sessions numbers the new one: the first call in a test
        // records after-0, the second after-1. That lets a test call this helper after each of its
        // cases without reusing a session id or a file.
        auto rows = run("SELECT COUNT(*) AS n FROM agent_sessions WHERE session_id LIKE 'after-%'");
        ASSERT_TRUE(rows.ok()) << after << ": " << rows.error();
        auto before = (*rows)[0]["n"].get<std::int64_t>();
        fs::path file = home.path() / ("after-" + std::to_string(before) + ".jsonl");
        write_file(file, R"({"timestamp":"2025-01-01T10:00:00Z"})" "\n");
        // Recording goes through the native function, not through the bridge, so a lock or
        // transaction left over from the refused call would show up here.
        auto recorded = providers::db_helpers::insert_session_immediately(
            store, "claude-code", "p", "after-" + std::to_string(before), file, 38, std::nullopt, providers::db_helpers::read_session_file_facts);
        // ASSERT returns from this helper alone; the test that called it carries on with its next
        // case.
        ASSERT_TRUE(recorded.ok()) << after << ": " << recorded.error();
        // Reads the row back through the bridge, so one call of this helper exercises both ways
        // into the store.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_sessions WHERE session_id LIKE 'after-%'"),
                  std::to_string(before + 1))
            << after;
    }
};

// Takes two parameters, id and session_id; the rest is fixed, with provider claude-code, file /f
// and no cwd. Tests pass it to seed, because the bridge refuses inserts into this table.
constexpr const char* kInsertSession =
    "INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size, "
    "session_start_time, session_end_time, created_at, uploaded_at) VALUES (?, 'claude-code', 'p', ?, 'f', '/f', 1, "
    "1, 2, 1, 1)";

}  // namespace

// Each case is bracketed by its probe: read a value, run the statement, require a refusal, read
// the value again. An error alone would not prove that a setting or a row stayed as it was. Some
// statements have no probe and are judged by their error, or by the file they would have created.
TEST_F(SqlGuardTest, RefusedStatementsChangeNothing) {
    fs::path other = home.path() / "copy.db";
    struct Case {
        std::string text;
        std::vector<ojson> params;
        std::string expected;  // the start of the error
        std::string probe;     // a read whose answer must not change ("" for none)
    } cases[] = {
        // The tokenizer interface: a native pointer out, and one in.
        {"SELECT fts3_tokenizer('simple')", {}, "not authorized to use function: fts3_tokenizer", ""},
        {"SELECT fts3_tokenizer('evil', x'4141414141414141')", {}, "not authorized to use function: fts3_tokenizer",
         ""},
        {"SELECT fts3_tokenizer('evil', ?)", {"AAAAAAAA"}, "not authorized to use function: fts3_tokenizer", ""},
        {"SELECT load_extension('/nonexistent')", {}, "not authorized to use function: load_extension", ""},
        {"SELECT rtreenode(2, x'00')", {}, "not authorized to use function: rtreenode", ""},
        // Settings that weaken the file, the connection or the process.
        {"PRAGMA synchronous = OFF", {}, "not authorized", "PRAGMA synchronous"},
        {"PRAGMA main.synchronous = 0", {}, "not authorized", "PRAGMA synchronous"},
        {"PRAGMA writable_schema = ON", {}, "not authorized", "PRAGMA writable_schema"},
        {"PRAGMA journal_mode = OFF", {}, "not authorized", "PRAGMA journal_mode"},
        {"PRAGMA journal_mode = MEMORY", {}, "not authorized", "PRAGMA journal_mode"},
        {"PRAGMA locking_mode = EXCLUSIVE", {}, "not authorized", "PRAGMA locking_mode"},
        {"PRAGMA mmap_size = 268435456", {}, "not authorized", "PRAGMA mmap_size"},
        {"PRAGMA cache_size = 1000000000", {}, "not authorized", "PRAGMA cache_size"},
        {"PRAGMA temp_store = MEMORY", {}, "not authorized", "PRAGMA temp_store"},
        {"PRAGMA temp_store_directory = '/tmp'", {}, "not authorized", ""},
        {"PRAGMA temp_store_directory", {}, "not authorized", ""},
        {"PRAGMA query_only = 1", {}, "not authorized", "PRAGMA query_only"},
        {"PRAGMA trusted_schema = ON", {}, "not authorized", "PRAGMA trusted_schema"},
        {"PRAGMA cell_size_check = OFF", {}, "not authorized", "PRAGMA cell_size_check"},
        {"PRAGMA foreign_keys = OFF", {}, "not authorized", "PRAGMA foreign_keys"},
        {"PRAGMA ignore_check_constraints = ON", {}, "not authorized", "PRAGMA ignore_check_constraints"},
        {"PRAGMA max_page_count = 1", {}, "not authorized", "PRAGMA max_page_count"},
        {"PRAGMA busy_timeout = 0", {}, "not authorized", "PRAGMA busy_timeout"},
        {"PRAGMA hard_heap_limit = 1", {}, "not authorized", "PRAGMA hard_heap_limit"},
        {"PRAGMA soft_heap_limit = 1", {}, "not authorized", "PRAGMA soft_heap_limit"},
        {"PRAGMA schema_version = 1", {}, "not authorized", "PRAGMA schema_version"},
        {"PRAGMA user_version = 7", {}, "not authorized", "PRAGMA user_version"},
        {"PRAGMA secure_delete = OFF", {}, "not authorized", "PRAGMA secure_delete"},
        {"PRAGMA wal_checkpoint(TRUNCATE)", {}, "not authorized", ""},
        {"PRAGMA shrink_memory", {}, "not authorized", ""},
        {"PRAGMA optimize", {}, "not authorized", ""},
        {"SELECT * FROM pragma_optimize", {}, "not authorized", ""},
        // Other files.
        {"ATTACH DATABASE ? AS other", {other.string()}, "not authorized", ""},
        {"VACUUM INTO ?", {other.string()}, "", ""},
        // Code that would run later inside native statements, module code,
        // and the schema the native statements rely on.
        {"CREATE TRIGGER t AFTER INSERT ON agent_sessions BEGIN DELETE FROM projects; END", {}, "not authorized",
         "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"},
        {"CREATE TEMP TRIGGER t AFTER INSERT ON agent_sessions BEGIN DELETE FROM projects; END", {}, "not authorized",
         "SELECT COUNT(*) FROM sqlite_temp_master"},
        {"CREATE VIRTUAL TABLE f USING fts4(body, tokenize=evil)", {}, "not authorized",
         "SELECT COUNT(*) FROM sqlite_master"},
        {"DROP TABLE agent_sessions", {}, "not authorized", "SELECT COUNT(*) FROM sqlite_master"},
        {"DROP INDEX agent_sessions_session_id_unique", {}, "not authorized", "SELECT COUNT(*) FROM sqlite_master"},
        {"ALTER TABLE agent_sessions ADD COLUMN extra TEXT", {}, "not authorized",
         "SELECT COUNT(*) FROM pragma_table_info('agent_sessions')"},
        {"DELETE FROM korvel_migrations", {}, "not authorized", "SELECT COUNT(*) FROM korvel_migrations"},
        {"UPDATE korvel_migrations SET checksum = x'00'", {}, "not authorized",
         "SELECT hex(group_concat(checksum)) FROM korvel_migrations"},
        // The upload counts move only with the rows they count.
        {"UPDATE upload_counts SET ready = 0", {}, "not authorized", "SELECT group_concat(ready) FROM upload_counts"},
        {"DELETE FROM upload_counts", {}, "not authorized", "SELECT COUNT(*) FROM upload_counts"},
        {"INSERT INTO upload_counts (provider, ready) VALUES ('codex', 5)", {}, "not authorized",
         "SELECT COUNT(*) FROM upload_counts"},
    };
    for (const auto& c : cases) {
        std::string before = c.probe.empty() ? "" : scalar(c.probe);
        auto r = run(c.text, c.params);
        // Stops at the first statement that is let through, since its effect could distort the
        // cases that follow.
        ASSERT_FALSE(r.ok()) << c.text;
        // Compares just as many characters as the case gives, so "not authorized" also matches a
        // longer message that starts that way.
        EXPECT_EQ(r.error().substr(0, c.expected.size()), c.expected) << c.text << ": " << r.error();
        if (!c.probe.empty()) {
            EXPECT_EQ(scalar(c.probe), before) << c.text;
        }
    }
    // Both ATTACH and VACUUM INTO were given this path, so its absence shows that neither got as
    // far as creating a file.
    EXPECT_FALSE(fs::exists(other));
    expect_store_works("refusals");
}

// The counterpart of the refusals: reads of settings and schema, plus the statements the interface
// depends on, have to pass. The cases run in order on one store, and the two checks after the loop
// look at what their writes left.
TEST_F(SqlGuardTest, ReadingPragmasAndTheInterfacesOwnStatementsWork) {
    seed(kInsertSession, {"r1", "s1"});
    ojson columns = sql("SELECT name FROM pragma_table_info('session_metrics') ORDER BY cid");
    // The counts here and in the table below (63 columns, 35 columns, 13 indexes, 25 migrations)
    // pin the schema. A migration that adds a column, an index or a version has to change them
    // too.
    ASSERT_EQ(columns.size(), 63u);
    std::string names, marks;
    std::vector<ojson> values;
    // Builds three lists in step, so that the nth name, the nth mark and the nth value belong
    // together. For two columns the text would be "id, session_id" with "?, ?".
    for (const auto& c : columns) {
        names += (names.empty() ? "" : ", ") + c["name"].get<std::string>();
        marks += marks.empty() ? "?" : ", ?";
        const std::string& n = c["name"].get_ref<const std::string&>();
        // The identifying columns get text that fits the seeded session, the others get 1. The
        // provider differs from the session's, which does no harm as the joins below match on
        // session_id.
        values.push_back(n == "id" ? ojson("m1") : n == "session_id" ? ojson("s1") : n == "provider" ? ojson("codex")
                                                                                                    : ojson(1));
    }
    struct Case {
        std::string text;
        std::vector<ojson> params;
        // Rows the call returns, not rows it changes: the plain inserts, updates and deletes here
        // expect 0, while an aggregate expects 1 even when it counts nothing.
        std::size_t rows;
    } cases[] = {
        {"PRAGMA table_info(agent_sessions)", {}, 35},
        {"PRAGMA index_list('agent_sessions')", {}, 13},
        {"PRAGMA foreign_key_list(session_assessments)", {}, 1},
        {"PRAGMA foreign_keys", {}, 1},
        {"PRAGMA journal_mode", {}, 1},
        {"PRAGMA synchronous", {}, 1},
        {"PRAGMA user_version", {}, 1},
        {"PRAGMA page_count", {}, 1},
        {"PRAGMA quick_check", {}, 1},
        {"SELECT * FROM pragma_index_info('agent_sessions_session_id_unique')", {}, 1},
        {"INSERT OR REPLACE INTO session_metrics (" + names + ") VALUES (" + marks + ")", values, 0},
        {"INSERT OR REPLACE INTO session_metrics (" + names + ") VALUES (" + marks + ")", values, 0},
        {"UPDATE agent_sessions SET core_metrics_status = 'completed', core_metrics_processed_at = ?, "
         "synced_to_server = 0 WHERE session_id = ?",
         {5, "s1"},
         0},
        {"SELECT s.*, s.project_id, COALESCE(p.name, s.project_name) as project_name, m.response_latency_ms, "
         "a.rating as assessment_rating FROM agent_sessions s LEFT JOIN session_metrics m ON s.session_id = "
         "m.session_id LEFT JOIN session_assessments a ON s.session_id = a.session_id LEFT JOIN projects p ON "
         "s.project_id = p.id WHERE s.provider = ? ORDER BY s.session_end_time DESC NULLS LAST",
         {"claude-code"},
         1},
        {"WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 1000) SELECT x FROM n", {}, 1000},
        {"WITH done AS (SELECT session_id FROM agent_sessions WHERE core_metrics_status = 'completed') "
         "SELECT COUNT(*) AS n FROM done JOIN session_metrics USING (session_id)",
         {},
         1},
        {"SELECT json_extract(?, '$.a') AS a, value FROM json_each('[1,2]')", {R"({"a":3})"}, 2},
        {"SELECT version FROM korvel_migrations", {}, 25},
        {"SELECT provider, ready, done, failed FROM upload_counts", {}, 1},
        {"SELECT COUNT(*) AS n FROM agent_sessions WHERE session_id LIKE 's%' AND instr(provider, 'code') > 0", {}, 1},
        {"UPDATE agent_sessions SET ai_model_summary = ?, ai_model_metadata = ? WHERE session_id = ?",
         {std::string(3 << 20, 's'), std::string(512 << 10, 'm'), "s1"},
         0},
        {"SELECT length(ai_model_summary) AS n, instr(ai_model_summary, 'needle') AS i, "
         "ai_model_summary LIKE '%needle%' AS l, length(replace(ai_model_summary, 's', 't')) AS r, "
         "length(trim(ai_model_metadata, 'm')) AS t, printf('%.*c', 3, 'x') AS p FROM agent_sessions "
         "WHERE session_id = ?",
         {"s1"},
         1},
        {"UPDATE agent_sessions SET sync_failed_reason = NULL WHERE session_id = ?", {"s1"}, 0},
        {"DELETE FROM session_metrics WHERE session_id = ?", {"nobody"}, 0},
        {"SELECT length(randomblob(?)) AS n", {database::kPageMaxValueBytes}, 1},
    };
    // The value limit is inclusive: the last case asks for a blob of exactly kPageMaxValueBytes
    // and passes, while one byte more is refused in the runaway test.
    for (const auto& c : cases) {
        auto r = run(c.text, c.params);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
        EXPECT_EQ(r->size(), c.rows) << c.text;
    }
    // The same INSERT OR REPLACE ran twice with the same id, so the second run replaced the first
    // row instead of adding another.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_metrics"), "1");
    EXPECT_EQ(scalar("SELECT core_metrics_status FROM agent_sessions WHERE session_id = 's1'"), "completed");
}

// The upload and the transcript readers open the file a row names: the page
// may neither add a row nor change which file (or whose, or which project
// folder) a row is, in any form of write. What the page's own code writes
// (ratings through a command, AI results, metrics, statuses, flags) goes on.
TEST_F(SqlGuardTest, ThePageCannotPointASessionAtAFile) {
    seed(kInsertSession, {"r1", "s1"});
    // Packs the identity of the session into one string, here claude-code|s1|f|/f||1. COALESCE is
    // needed because joining a NULL cwd would make the whole string NULL. The window count keeps
    // the row while counting the table, so an added row changes the final 1 to 2.
    const std::string row = "SELECT provider || '|' || session_id || '|' || file_name || '|' || file_path || '|' || "
                            "COALESCE(cwd, '') || '|' || COUNT(*) OVER () FROM agent_sessions";
    const std::string before = scalar(row);
    const std::string insert = "not authorized to insert into agent_sessions";
    // The refusal names the column in lower case, even for the case that writes FILE_PATH in
    // capitals.
    auto change = [](const char* column) { return std::string("not authorized to change agent_sessions.") + column; };
    // The cases reach the same columns by different syntax: quoted and upper-case names, row
    // values, UPDATE FROM, RETURNING, upserts and INSERT from SELECT. The insert with WHERE 0
    // would add no row and is still refused, so the answer depends on what the statement could
    // write, not on what it would find.
    struct Case {
        std::string text;
        std::vector<ojson> params;
        std::string expected;  // the start of the error
    } refused[] = {
        {"UPDATE agent_sessions SET file_path = '/etc/passwd', synced_to_server = 0 WHERE session_id = ?", {"s1"},
         change("file_path")},
        {"UPDATE agent_sessions SET file_name = ? WHERE session_id = ?", {"passwd", "s1"}, change("file_name")},
        {"UPDATE agent_sessions SET session_id = ? WHERE session_id = ?", {"s2", "s1"}, change("session_id")},
        {"UPDATE agent_sessions SET provider = 'codex' WHERE session_id = ?", {"s1"}, change("provider")},
        {"UPDATE agent_sessions SET cwd = '/etc' WHERE session_id = ?", {"s1"}, change("cwd")},
        {"UPDATE OR REPLACE agent_sessions SET FILE_PATH = ? WHERE id = 'r1'", {"/etc/passwd"}, change("file_path")},
        {"UPDATE agent_sessions SET synced_to_server = 0, \"file_path\" = (SELECT '/etc/' || 'passwd')", {},
         change("file_path")},
        {"WITH t(p) AS (SELECT '/etc/passwd') UPDATE agent_sessions SET file_path = t.p FROM t", {},
         change("file_path")},
        {"UPDATE agent_sessions SET (file_name, file_path) = ('passwd', '/etc/passwd')", {}, change("file_name")},
        {"UPDATE main.agent_sessions SET file_path = '/etc/passwd' RETURNING id", {}, change("file_path")},
        {"INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size, "
         "created_at, uploaded_at) VALUES ('r9', 'claude-code', 'p', 's9', 'passwd', '/etc/passwd', 1, 1, 1)",
         {}, insert},
        {"INSERT OR REPLACE INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, "
         "file_size, created_at, uploaded_at) VALUES ('r1', 'claude-code', 'p', 's1', 'f', '/etc/passwd', 1, 1, 1)",
         {}, insert},
        {"REPLACE INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size, "
         "created_at, uploaded_at) VALUES ('r2', 'claude-code', 'p', 's1', 'f', '/etc/passwd', 1, 1, 1)",
         {}, insert},
        {"INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size, "
         "created_at, uploaded_at) VALUES ('r1', 'claude-code', 'p', 's1', 'f', '/f', 1, 1, 1) ON CONFLICT DO UPDATE "
         "SET file_path = '/etc/passwd'",
         {}, insert},
        {"INSERT INTO agent_sessions SELECT * FROM agent_sessions WHERE 0", {}, insert},
        {"INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size, "
         "created_at, uploaded_at) SELECT id || 'x', provider, project_name, session_id || 'x', file_name, ?, "
         "file_size, created_at, uploaded_at FROM agent_sessions",
         {"/etc/passwd"}, insert},
        // What a rescan answers for a file it does not open again.
        {"INSERT INTO history_scan_files (provider, file_path, file_size, file_mtime_ns, file_dev, file_ino, cwd) "
         "VALUES ('claude-code', '/f', 1, 1, 1, 1, '/etc')",
         {}, "not authorized to write history_scan_files"},
        {"UPDATE history_scan_files SET cwd = '/etc'", {}, "not authorized to write history_scan_files"},
    };
    for (const auto& c : refused) {
        auto r = run(c.text, c.params);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().substr(0, c.expected.size()), c.expected) << c.text << ": " << r.error();
        // Read again after each case, so a change is blamed on the statement that made it.
        EXPECT_EQ(scalar(row), before) << c.text;
    }

    // The page's own writes, as its code sends them.
    const std::string unsynced = "synced_to_server = CASE synced_to_server WHEN 2 THEN 2 ELSE 0 END";
    // The same struct serves here, but expected goes unused, as the loop below checks success
    // alone. Order matters: the second update overwrites the processing status set by the first,
    // and the final delete removes a metrics row that an earlier case inserted. The null parameter
    // meets COALESCE, which keeps the column's present value.
    Case allowed[] = {
        {"UPDATE agent_sessions SET ai_model_summary = COALESCE(?, ai_model_summary), ai_model_quality_score = "
         "COALESCE(?, ai_model_quality_score), ai_model_metadata = COALESCE(?, ai_model_metadata), "
         "ai_model_phase_analysis = COALESCE(?, ai_model_phase_analysis), processing_status = 'completed', "
         "processed_at = ?, " + unsynced + " WHERE session_id = ?",
         {"summary", 7, "{}", nullptr, 5, "s1"}, ""},
        {"UPDATE agent_sessions SET processing_status = 'failed' WHERE session_id = ?", {"s1"}, ""},
        {"UPDATE agent_sessions SET core_metrics_status = 'completed', core_metrics_processed_at = ?, " + unsynced +
             " WHERE session_id IN (?, ?)",
         {6, "s1", "nobody"}, ""},
        {"UPDATE agent_sessions SET sync_failed_reason = NULL, synced_to_server = 0 WHERE session_id = ?", {"s1"}, ""},
        {"INSERT OR REPLACE INTO session_metrics (id, session_id, provider, timestamp, created_at) VALUES "
         "(?, ?, ?, ?, ?), (?, ?, ?, ?, ?)",
         {"m1", "s1", "claude-code", 1, 1, "m2", "s2", "codex", 1, 1}, ""},
        {"SELECT provider, file_path, session_id, core_metrics_status FROM agent_sessions WHERE session_id = ? LIMIT 1",
         {"s1"}, ""},
        {"DELETE FROM session_metrics WHERE session_id = ?", {"s2"}, ""},
    };
    // EXPECT rather than ASSERT: one refused write does not hide the answers for the others.
    for (const auto& c : allowed) {
        auto r = run(c.text, c.params);
        EXPECT_TRUE(r.ok()) << c.text << ": " << r.error();
    }
    EXPECT_EQ(scalar(row), before);
    // Three values run together: the summary text, then "failed" from the second update, which
    // replaced the first one's "completed", then the metrics status "completed".
    EXPECT_EQ(scalar("SELECT ai_model_summary || processing_status || core_metrics_status FROM agent_sessions"),
              "summaryfailedcompleted");
    // m1 and m2 went in together and the delete for s2 took m2 out. There is no session s2, so
    // metrics may be written for an unknown session.
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM session_metrics"), "m1");
    // The recorder itself keeps every right over the rows.
    seed("UPDATE agent_sessions SET file_path = ?, cwd = ? WHERE session_id = ?", {"/moved", "/w", "s1"});
    // /moved followed by /w reads as /moved/w: the same columns the bridge refuses to change were
    // changed from the native side.
    EXPECT_EQ(scalar("SELECT file_path || cwd FROM agent_sessions"), "/moved/w");
}

TEST_F(SqlGuardTest, NativeStatementsKeepTheirRights) {
    ASSERT_FALSE(run("PRAGMA journal_mode = WAL").ok());
    ASSERT_FALSE(run("PRAGMA synchronous = NORMAL").ok());
    // The store's own settings go through, on the same connection.
    native("PRAGMA journal_mode = WAL");
    native("PRAGMA synchronous = NORMAL");
    EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
    // SQLite reports synchronous as a number, and 1 stands for NORMAL.
    EXPECT_EQ(scalar("PRAGMA synchronous"), "1");
    // The page's value limit holds for its statements only.
    EXPECT_EQ(run("SELECT length(zeroblob(?)) AS n", {database::kPageMaxValueBytes + 1}).code(), ErrorCode::Limit);
    {
        // The surrounding braces matter: the statement is destroyed first, then the lock, and both
        // are gone before expect_store_works goes back to the store.
        auto lk = store.lock_open_connection();
        ASSERT_TRUE(lk.ok());
        auto st = database::Stmt::prepare(lk->db(), "SELECT length(zeroblob(?))");
        ASSERT_TRUE(st.ok());
        // Widened before the addition, so that going one past the limit is computed in 64 bits.
        st->bind(1, static_cast<std::int64_t>(database::kPageMaxValueBytes) + 1);
        auto row = st->step();
        ASSERT_TRUE(row.ok()) << row.error();
        // Reading the length back proves that the engine built the oversized value, rather than
        // answering with NULL or a shortened one.
        EXPECT_EQ(sqlite3_column_int64(st->raw(), 0), database::kPageMaxValueBytes + 1);
    }
    expect_store_works("native pragmas");
}

// Each case is shaped so that one particular bound stops it: number of rows, size of the result,
// running time, memory, or size of a single value. They share one error code, and the exact text
// tells which bound was met.
TEST_F(SqlGuardTest, RunawayStatementsEndWithALimitErrorAndTheStoreGoesOn) {
    // The recursion has no end condition, so each statement built on it runs until something
    // outside the query stops it.
    const std::string forever = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ";
    // One row whose columns are built before the row exists: only the
    // memory bound sees it grow. Zeros, not random bytes: the bound must be
    // met long before the time bound on a loaded machine too.
    std::string wide = "SELECT ";
    // Comes to 300 columns of 1,000,001 bytes, about 300 MB in a single row, which the bounds on
    // rows and result size could not notice in time. SQLite can keep a zeroblob as a mere length;
    // joining one more byte to it forces the bytes to exist.
    for (int i = 0; i < 300; ++i) wide += std::string(i ? ", " : "") + "(zeroblob(1000000) || x'00') AS c" + std::to_string(i);
    // The hex case grows with x: each step adds 200,000 characters, two for each of 100,000 zero
    // bytes, until one value passes the limit. In the insert case, x <= 1000 filters rows but does
    // not end the recursion, so the statement stays busy after its last useful row. The shifts by
    // 20 turn bytes into the MiB that the messages quote.
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {forever + "SELECT x FROM c",
         "Query result has more than " + std::to_string(database::kPageMaxRows) + " rows"},
        {forever + "SELECT printf('%.*c', 4000000, 'x') FROM c",
         "Query result is larger than " + std::to_string(database::kPageMaxResultBytes >> 20) + " MiB"},
        {forever + "SELECT COUNT(*) FROM c",
         "Query stopped: it ran longer than " + std::to_string(database::kPageTimeLimit.count()) + " ms"},
        {wide, "Query stopped: it used more than " + std::to_string(database::kPageMaxMemoryGrowth >> 20) +
                   " MiB of memory"},
        {forever + "SELECT length(hex(zeroblob(x * 100000))) FROM c", "string or blob too big"},
        {"SELECT randomblob(" + std::to_string(database::kPageMaxValueBytes + 1) + ")", "string or blob too big"},
        // A write stopped half-way leaves nothing behind: a thousand rows go
        // in, then the search for more never ends.
        {forever + "INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at) SELECT 'r' || x, "
                   "'bulk-' || x, 'codex', 1, 1 FROM c WHERE x <= 1000",
         "Query stopped: it ran longer than " + std::to_string(database::kPageTimeLimit.count()) + " ms"},
    };
    for (const auto& c : cases) {
        auto r = run(c.text);
        // The text is cut to 80 characters because the statement with 300 columns would swamp the
        // failure message.
        ASSERT_FALSE(r.ok()) << c.text.substr(0, 80);
        EXPECT_EQ(r.error(), c.expected) << c.text.substr(0, 80);
        // The engine's own "string or blob too big" has to arrive with this code as well, not just
        // the messages worded by the guard.
        EXPECT_EQ(r.code(), ErrorCode::Limit) << c.text.substr(0, 80);
        expect_store_works(c.expected);
    }
    // The time bound hit after rows had been written, so zero here means that the stopped
    // statement was rolled back as a whole.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_metrics WHERE session_id LIKE 'bulk-%'"), "0");
}

TEST_F(SqlGuardTest, AnAllocationFailureAnywhereInACallFailsOnlyThatCall) {
    for (const char* sid : {"a", "b", "c"}) seed(kInsertSession, {std::string("r-") + sid, sid});
    // Fail each allocation of the call in turn, until the call makes no
    // more of them than allowed.
    const std::string text = "SELECT s.*, x'00ff' AS b FROM agent_sessions s ORDER BY session_id";
    // n is the number of allocations allowed before one fails, so n = 0 breaks the first. The loop
    // has no fixed end, because the number of allocations is not known beforehand; it stops at the
    // first n that the call does not exceed.
    for (long n = 0;; ++n) {
        // Armed directly before the call. An allocation placed between the two lines would use up
        // part of the count and shift the point of failure.
        allocations_until_failure = n;
        auto r = database::execute_sql_query(store, text, {});
        // The counter turns negative only when the failure fired. A call that makes exactly n
        // allocations leaves 0, which rightly counts as no failure.
        bool failed_one = allocations_until_failure < 0;
        // Disarmed before anything else runs: the assertions and the follow-up query allocate too,
        // and a leftover count would make one of them throw.
        allocations_until_failure = -1;
        if (!failed_one) {
            // With enough memory allowed, the same call has to give its full answer, so the loop
            // cannot end on an error that has some other cause.
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r->size(), 3u);
            break;
        }
        ASSERT_FALSE(r.ok()) << n;
        // The text is the same wherever in the call the allocation failed, so a caller can rely on
        // it.
        EXPECT_EQ(r.error(), "Not enough memory for the query result") << n;
        EXPECT_EQ(r.code(), ErrorCode::Limit);
        // Not poisoned: the next caller is served.
        ASSERT_EQ(scalar("SELECT COUNT(*) FROM agent_sessions"), "3") << n;
    }
    expect_store_works("allocation failures");
}

// Repeats the tokenizer statements through the host's execute_sql request instead of calling the
// store directly, and judges the host by its later answers and its exit status.
TEST(SqlBridgeHost, TokenizerTricksAreRefusedAndTheHostSurvives) {
    TempHome home;
    Headless h(home.path());
    auto sql = [&](const std::string& text) {
        return h.request("execute_sql", {{"sql", text}, {"params", ojson::array()}});
    };
    // Install a tokenizer at a made-up address, then use it.
    for (const char* text : {"SELECT fts3_tokenizer('simple')", "SELECT fts3_tokenizer('evil', x'4141414141414141')",
                             "CREATE VIRTUAL TABLE t USING fts3(body, tokenize=evil)",
                             "INSERT INTO t (body) VALUES ('boom')"}) {
        auto answer = sql(text);
        // Each step has to fail by itself. The final insert names a table that exists only if the
        // step before it was wrongly accepted.
        EXPECT_EQ(answer["ok"], false) << text;
    }
    auto runaway = sql("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c");
    // The row limit reaches the client with the same wording that a direct call gives.
    EXPECT_EQ(runaway["error"], "Query result has more than " + std::to_string(database::kPageMaxRows) + " rows");
    auto after = sql("SELECT 1 AS one");
    EXPECT_EQ(dump_compact(after["value"]), R"([{"one":1}])") << dump_compact(after);
    // Closing its input comes before waiting for the exit. Status 0 then shows that the host ended
    // in the normal way, not in a crash.
    h.close_stdin();
    EXPECT_EQ(h.wait_exit(), 0) << h.stderr_text();
}

TEST_F(SqlGuardTest, SchemaObjectsAreRefusedTemporaryOnesToo) {
    // Objects the refused drops would remove, made as the native side would.
    native("CREATE TABLE native_notes (v)");
    // Real targets matter for the drops: dropping something that does not exist would fail with a
    // different error and show nothing about permission.
    native("CREATE INDEX native_notes_v ON native_notes(v)");
    native("CREATE VIEW native_view AS SELECT 1 AS one");
    native("CREATE TRIGGER native_trigger AFTER INSERT ON native_notes BEGIN SELECT 1; END");
    const std::string schema =
        "SELECT group_concat(type || ':' || name, ',') FROM (SELECT type, name FROM sqlite_master UNION ALL "
        "SELECT type, name FROM sqlite_temp_master ORDER BY 1, 2)";
    // The snapshot lists type and name from both the main and the temporary schema, sorted, so an
    // object created in either one changes the string.
    const std::string before = scalar(schema);
    // One second before the store's present time. It completes the partial index below, whose
    // condition then covers new sessions while leaving out older rows.
    const std::string later = std::to_string(store.now_millis() - 1000);
    const char* cases[] = {
        // Each provider could record one more session, then none, for good.
        "CREATE UNIQUE INDEX one_per_provider ON agent_sessions(provider) WHERE created_at > ",
        "CREATE INDEX by_provider ON agent_sessions(provider)",
        // Same-named temporary objects hide the table from native statements.
        "CREATE TEMP TABLE agent_sessions AS SELECT * FROM main.agent_sessions",
        "CREATE TEMPORARY TABLE agent_sessions (id)",
        "CREATE TEMP VIEW agent_sessions AS SELECT * FROM main.agent_sessions WHERE 0",
        "CREATE TEMP TRIGGER t AFTER INSERT ON agent_sessions BEGIN SELECT 1; END",
        "CREATE TABLE page_notes (k TEXT PRIMARY KEY, v)",
        "CREATE TABLE IF NOT EXISTS page_copy AS SELECT * FROM agent_sessions",
        "CREATE VIEW page_view AS SELECT 1",
        "CREATE TRIGGER t AFTER INSERT ON native_notes BEGIN SELECT 1; END",
        "CREATE VIRTUAL TABLE v USING fts5(body)",
        "DROP INDEX native_notes_v",
        "DROP VIEW native_view",
        "DROP TRIGGER native_trigger",
        "DROP TABLE native_notes",
        "ALTER TABLE native_notes RENAME TO renamed",
        "ALTER TABLE native_notes ADD COLUMN w",
        "ALTER TABLE native_notes RENAME COLUMN v TO w",
        "ANALYZE",
        "REINDEX",
        "VACUUM",
    };
    // Iterates by value, turning each literal into a string of its own that can be extended. The
    // trailing space marks the one statement that still needs its timestamp.
    for (std::string text : cases) {
        if (text.back() == ' ') text += later;
        auto r = run(text);
        ASSERT_FALSE(r.ok()) << text;
        // VACUUM is refused through the ATTACH it runs.
        EXPECT_NE(r.error().find("authoriz"), std::string::npos) << text << ": " << r.error();
        EXPECT_EQ(scalar(schema), before) << text;
    }
    // Sessions of one provider keep being recorded.
    expect_store_works("schema refusals");
    // A single recording would not be enough: under the unique index from the first case, a
    // provider could still add one session and would fail on the next.
    expect_store_works("schema refusals, twice");
}

// These functions can take time out of proportion to the size of their inputs, so they are refused
// by input size before the work starts. The cases on the far side of the bound check that the
// ordinary answers are unchanged.
TEST_F(SqlGuardTest, StringFunctionsAnswerWithinTheirBoundOrRefuse) {
    // Built inside the statement, below the value limit: 2 MB and 4 MB.
    const std::string two_mb = "replace(hex(zeroblob(1000000)), '0', 'a')";
    // hex gives two characters for each byte, so 2,000,000 zero bytes become 4,000,000 characters,
    // each then turned into an a.
    const std::string four_mb = "replace(hex(zeroblob(2000000)), '0', 'a')";
    // One million a's and a final b. The text searched holds no b, so a plain search compares
    // almost the whole needle at each position before failing: about a million positions times a
    // million bytes for the 2 MB text.
    const std::string one_mb_b = "replace(hex(zeroblob(500000)), '0', 'a') || 'b'";
    // A percent sign, 50,000 a's and a b make 50,002 bytes, the first number in the expected
    // refusal. The pattern comes first there because the LIKE operator passes it as the function's
    // first argument.
    const std::string long_pattern = "'%' || replace(hex(zeroblob(25000)), '0', 'a') || 'b'";
    std::string ten_instr = "SELECT ";
    // Repeats the search ten times in one statement, under the column names i0 to i9.
    for (int i = 0; i < 10; ++i) ten_instr += (i ? ", " : "") + ("instr(" + two_mb + ", " + one_mb_b + ") AS i" + std::to_string(i));
    struct Case {
        std::string text;
        std::string answer;  // the error's start, or "=" and the row
    } cases[] = {
        {"SELECT instr(" + two_mb + ", " + one_mb_b + ")", "instr() refused: inputs of 2000000 and 1000001 bytes"},
        {ten_instr, "instr() refused"},
        {"SELECT " + four_mb + " LIKE " + long_pattern, "like() refused: inputs of 50002 and 4000000 bytes"},
        {"SELECT like(" + long_pattern + ", " + four_mb + ", '!')", "like() refused"},
        {"SELECT " + four_mb + " GLOB '*' || replace(hex(zeroblob(25000)), '0', 'a') || 'b'", "glob() refused"},
        {"SELECT replace(" + four_mb + ", " + one_mb_b + ", 'x')", "replace() refused"},
        {"SELECT trim(" + four_mb + ", " + one_mb_b + ")", "trim() refused"},
        {"SELECT ltrim(" + four_mb + ", " + one_mb_b + ")", "ltrim() refused"},
        {"SELECT rtrim(" + four_mb + ", " + one_mb_b + ")", "rtrim() refused"},
        {"SELECT json_patch((SELECT json_group_object('a' || value, 1) FROM json_each((SELECT json_group_array(x) FROM "
         "(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) SELECT x FROM c)))), "
         "(SELECT json_group_object('b' || value, 1) FROM json_each((SELECT json_group_array(x) FROM (WITH "
         "RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) SELECT x FROM c)))))",
         "json_patch() refused"},
        {"SELECT printf('%.*c', 5000000, 'x')", "printf() refused: width or precision 5000000"},
        {"SELECT printf('%s%-*d', 'a', -5000000, 1)", "printf() refused: width or precision -5000000"},
        {"SELECT format('%5000000d', 1)", "format() refused: width or precision 5000000"},
        {"SELECT printf('%!.9999999f', 1.5)", "printf() refused"},
        {"SELECT printf('%5-6000000d', 1)", "printf() refused"},
        {"SELECT zeroblob(" + std::to_string(database::kPageMaxValueBytes + 1) + ")", "string or blob too big"},
        {"SELECT 'a' LIKE replace(hex(zeroblob(6000)), '0', '%')", "LIKE or GLOB pattern too complex"},
        // Within the bound the engine's own functions answer, as they would.
        {"SELECT instr(" + four_mb + ", 'ab') AS i, instr('h\xC3\xA9llo', 'l') AS u, instr(x'0102', x'02') AS b",
         R"(=[{"b":2,"i":0,"u":3}])"},
        {"SELECT " + four_mb + " LIKE '%aab%' AS l, 'ABC' LIKE 'a_c' AS c, 'a%c' LIKE 'a!%c' ESCAPE '!' AS e, "
         "'abc' GLOB 'a[a-c]?' AS g, NULL LIKE 'a' AS n",
         R"(=[{"c":1,"e":1,"g":1,"l":0,"n":null}])"},
        {"SELECT replace('aXbX', 'X', '--') AS r, trim('xxhixx', 'x') AS t, ltrim('xxhi', 'x') AS lt, "
         "rtrim('hixx', 'x') AS rt, length(replace(" + four_mb + ", 'b', 'c')) AS big",
         R"(=[{"big":4000000,"lt":"hi","r":"a--b--","rt":"hi","t":"hi"}])"},
        {"SELECT json_object('p', json_patch('{\"a\":1,\"b\":2}', '{\"b\":null,\"c\":3}')) AS j",
         R"(=[{"j":"{\"p\":{\"a\":1,\"c\":3}}"}])"},
        {"SELECT printf('%05d|%-3s|%.2f|%%|%*d', 42, 'z', 2.5, 4, 7) AS p, format('%q', 'it''s') AS f, "
         "length(printf('%.*c', 4000000, 'x')) AS n",
         R"(=[{"f":"it''s","n":4000000,"p":"00042|z  |2.50|%|   7"}])"},
    };
    // Some answers pin details that a replacement function could easily lose: instr counts
    // characters in text, so the l after a two-byte letter is at 3 and not 4, but counts bytes in
    // blobs; and LIKE with a NULL operand gives NULL.
    for (const auto& c : cases) {
        auto r = run(c.text);
        // A leading equals sign marks a case that must succeed. It is put back in front of the
        // actual rows, so the two strings can be compared whole.
        if (c.answer[0] == '=') {
            ASSERT_TRUE(r.ok()) << c.text.substr(0, 120) << ": " << r.error();
            EXPECT_EQ("=" + dump_compact(ojson(*r)), c.answer) << c.text.substr(0, 120);
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.text.substr(0, 120);
        EXPECT_EQ(r.error().substr(0, c.answer.size()), c.answer) << c.text.substr(0, 120) << ": " << r.error();
        // The pattern complexity error comes from the engine's own check, so just its text is
        // tested. The other refusals must also carry the limit code.
        if (c.answer.find("too complex") == std::string::npos) {
            EXPECT_EQ(r.code(), ErrorCode::Limit) << c.text.substr(0, 120);
        }
    }
    expect_store_works("string functions");
}

TEST_F(SqlGuardTest, AWriteThatWouldGrowTheFilePastTheCapIsRolledBack) {
    seed(kInsertSession, {"r1", "s1"});
    // The number of pages stands for the size of the database, so an equal count before and after
    // shows that it did not grow.
    const std::string pages = "SELECT page_count FROM pragma_page_count";
    const std::string before = scalar(pages);
    const std::string refused = "Statement refused: it would add more than " +
                                std::to_string(database::kPageMaxGrowthBytes >> 20) +
                                " MiB to the database; nothing it wrote was kept";
    // A hundred rows of 1 MB each. The cap is to be met before the time
    // bound: the rows cost no random bytes, the connection's cache holds
    // every page the cap allows, so nothing reaches the disk before the cap
    // is met, and the time bound is widened, so a loaded machine cannot meet
    // it first.
    {
        // Held in a block of its own, so that the lock is released before run needs the bridge
        // connection.
        auto bridge = store.lock_bridge_connection();
        ASSERT_TRUE(bridge.ok()) << bridge.error();
        // SQLite reads a negative cache_size as KiB rather than pages. Twice the cap, shifted by
        // 10, is the cap's double in that unit.
        const std::string cache = "PRAGMA cache_size = -" + std::to_string(2 * database::kPageMaxGrowthBytes >> 10);
        ASSERT_EQ(sqlite3_exec(bridge->db(), cache.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        bridge->guard().set_time_limit(std::chrono::minutes(5));
    }
    // Writes to session_metrics, a table the bridge may insert into, so the growth cap is what
    // stops it and not a refusal of the table.
    const std::string bomb =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100) INSERT INTO session_metrics "
        "(id, session_id, provider, timestamp, created_at, custom_metrics) SELECT 'm-bomb-' || x, 'bomb-' || x, 'codex', "
        "1, 1, zeroblob(1000000) FROM c";
    auto r = run(bomb);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), refused);
    EXPECT_EQ(r.code(), ErrorCode::Limit);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_metrics"), "0");
    // No row remains, and the page count is back to its old value: the rollback undid the growth
    // along with the data.
    EXPECT_EQ(scalar(pages), before);
    // The cap is per call: the next one may grow the file again.
    EXPECT_TRUE(run(bomb.substr(0, bomb.find("x < 100")) + "x < 10" + bomb.substr(bomb.find("x < 100") + 7)).ok());
    // The smaller run is the same text with its seven-character condition "x < 100" replaced by "x
    // < 10". The recursion then yields 1 to 10, about 10 MB in ten rows.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM session_metrics"), "10");
    expect_store_works("growth cap");
}

// Two halves with different expectations. While the bridge reads, recording must go ahead at once;
// while it writes, recording may wait but must still succeed. In both, the bridge call runs in a
// thread of its own and ends at its time bound.
TEST_F(SqlGuardTest, RecordingGoesOnWhileABridgeCallRuns) {
    const std::string forever = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) ";
    const std::string stopped =
        "Query stopped: it ran longer than " + std::to_string(database::kPageTimeLimit.count()) + " ms";
    // Records a session through the native function on the calling thread and returns its result,
    // so each half can judge it separately.
    auto record = [&](const std::string& sid) {
        fs::path file = home.path() / (sid + ".jsonl");
        write_file(file, R"({"timestamp":"2025-01-01T10:00:00Z"})" "\n");
        return providers::db_helpers::insert_session_immediately(store, "claude-code", "p", sid, file, 38,
                                                                  std::nullopt, providers::db_helpers::read_session_file_facts);
    };
    {
        // A read for the whole time bound: sessions keep going in meanwhile.
        // The bound is widened for it, so three recordings fit on a loaded
        // machine too.
        const std::chrono::milliseconds wide{10000};
        {
            // The block releases the lock before the thread starts; the widened limit stays with
            // the connection until it is put back at the end of this half.
            auto lock = store.lock_bridge_connection();
            ASSERT_TRUE(lock.ok()) << lock.error();
            lock->guard().set_time_limit(wide);
        }
        std::atomic<bool> done{false};
        // Starts out as a success with no rows, so if the thread never stored a result, the check
        // for a failed outcome below would catch it.
        Result<std::vector<ojson>> outcome = std::vector<ojson>();
        // Taken before the thread starts. The 3 MiB parameter then shows up as a rise in SQLite's
        // memory figure, which serves as the signal that the statement is under way.
        const std::int64_t before = sqlite3_memory_used();
        const std::string marker(3 << 20, 'm');
        std::thread bridge([&] {
            // The outcome is stored before the flag is set, and the main thread reads it after
            // join, so the two threads do not touch it at the same time.
            outcome = run(forever + "SELECT COUNT(*) FROM c WHERE x = length(?)", {marker});
            done = true;
        });
        // The engine holds the bound parameter while the statement runs.
        while (!done && sqlite3_memory_used() - before < std::int64_t(marker.size())) std::this_thread::yield();
        int recorded_meanwhile = 0;
        // Ends after three recordings, or as soon as the read is over; i keeps the session ids
        // distinct.
        for (int i = 0; !done && recorded_meanwhile < 3; ++i) {
            auto r = record("during-read-" + std::to_string(i));
            ASSERT_TRUE(r.ok()) << r.error();
            // Counted only if the read is still going after the recording returned, which proves
            // that the two overlapped.
            if (!done) ++recorded_meanwhile;
        }
        bridge.join();
        // If recording had to wait for the bridge call, the read would be over when the first one
        // returned, and the count would stay at 0.
        EXPECT_EQ(recorded_meanwhile, 3);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), "Query stopped: it ran longer than " + std::to_string(wide.count()) + " ms");
        auto lock = store.lock_bridge_connection();
        ASSERT_TRUE(lock.ok()) << lock.error();
        // The second half expects the usual limit in its error text, so the wide one must not stay
        // in force.
        lock->guard().set_time_limit(database::kPageTimeLimit);
    }
    {
        // A write holds the file's write lock until the time bound stops it;
        // recording waits for it, within its own busy timeout, and goes in.
        Result<std::vector<ojson>> outcome = std::vector<ojson>();
        std::thread bridge([&] {
            // Ten rows go in at once, and after that no x passes the filter until it exceeds 1e18.
            // The statement therefore keeps its write transaction open, with rows pending, until
            // the time bound ends it.
            outcome = run(forever + "INSERT INTO projects (id, name, cwd, type, created_at, updated_at) "
                                    "SELECT 'p' || x, 'n', '/w/' || x, 'generic', 1, 1 FROM c WHERE x <= 10 OR x > 1e18");
        });
        // A separate connection with no busy timeout, so BEGIN IMMEDIATE is refused at once while
        // another writer holds the lock.
        sqlite3* probe = nullptr;
        ASSERT_EQ(sqlite3_open(database::database_path()->c_str(), &probe), SQLITE_OK);
        // The bridge's write has begun once another writer is refused.
        while (sqlite3_exec(probe, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
            // Gives the lock straight back; otherwise the probe would itself keep out the write it
            // is waiting for.
            sqlite3_exec(probe, "ROLLBACK", nullptr, nullptr, nullptr);
            std::this_thread::yield();
        }
        sqlite3_close(probe);
        // Starts while the bridge holds the write lock, and can succeed only once the stopped
        // statement has been rolled back.
        auto r = record("during-write");
        EXPECT_TRUE(r.ok()) << r.error();
        bridge.join();
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), stopped);
    }
    // Three sessions recorded during the read and one during the write.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_sessions WHERE session_id LIKE 'during-%'"), "4");
    // The ten project rows were written before the time bound, and the rollback removed them.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM projects WHERE cwd LIKE '/w/%'"), "0");
    expect_store_works("concurrent recording");
}
