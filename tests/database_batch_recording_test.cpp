/*
 * Records one table of sessions twice, once call by call and once as a batch, and requires both
 * ways to leave the same rows, projects, events and log lines. Each pass opens a new database file
 * in the same temporary home, prepares it alike, and reduces what it finds to values that can be
 * compared between passes. Random ids are replaced on the way, since they differ from pass to
 * pass. An emitter looks up each session over a second connection at the moment its event is sent,
 * which shows whether the commit came first. A further test checks the journal settings on the
 * store's connection and on that of the SQL service.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <regex>

#include "database/recording.hpp"
#include "providers/session_file_facts.hpp"
#include "database_test_support.hpp"
#include "database/migrations.hpp"
#include "shell/sql_service.hpp"

using namespace korvel;
using namespace korvel::test;
using providers::db_helpers::insert_session_immediately;
using providers::db_helpers::ObservedSession;
using providers::db_helpers::record_sessions;

namespace {

// Builds one line of a session file. An empty ts leaves the timestamp out; extra is spliced in as
// raw JSON, so it must be complete members without a leading comma, such as "cwd":"/x".
std::string line(const std::string& ts, const std::string& extra = "") {
    std::string s = R"({"type":"user")";
    if (!ts.empty()) s += R"(,"timestamp":")" + ts + "\"";
    if (!extra.empty()) s += "," + extra;
    return s + "}\n";
}

// Reads a row through a connection of its own: it sees committed data only.
bool committed_row(const fs::path& db_file, const std::string& session_id) {
    sqlite3* db = nullptr;
    bool found = false;
    if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT 1 FROM agent_sessions WHERE session_id = ?", -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, session_id.c_str(), -1, SQLITE_TRANSIENT);
            found = sqlite3_step(st) == SQLITE_ROW;
        }
        // The statement must go before the connection, because sqlite3_close refuses to close
        // while one is still open. After a failed prepare st is null, and finalizing null does
        // nothing.
        sqlite3_finalize(st);
    }
    // Reached after a failed open too, since SQLite usually hands out a handle even then and it
    // has to be released.
    sqlite3_close(db);
    return found;
}

// Keeps the events, and notes every session event sent before its row was
// committed.
class CommitCheckingEmitter final : public EventEmitter {
public:
    explicit CommitCheckingEmitter(fs::path db_file) : db_file_(std::move(db_file)) {}
    Status emit(const std::string& event, const ojson& payload) override {
        std::lock_guard lk(mu);
        events.emplace_back(event, payload.get<std::string>());
        // A project-updated event carries a project id, not a session id, so looking it up among
        // the sessions would report it wrongly. For the rest the lookup happens inside emit,
        // before control returns to the sender; later the row could have been committed in the
        // meantime.
        if (event != "project-updated" && !committed_row(db_file_, payload.get<std::string>()))
            uncommitted.push_back(payload.get<std::string>());
        return {};
    }
    // Guards both lists below; run() takes it as well before reading them.
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<std::string> uncommitted;

private:
    fs::path db_file_;
};

// Makes a repository with a single empty commit on main, the branch the test later expects in the
// rows. The identity is passed on the command line so that the commit does not depend on the
// machine's git settings. The path stands in single quotes in the shell command, so it must not
// contain one.
std::string git_repo(const fs::path& dir) {
    fs::create_directories(dir);
    std::string cmd = "cd '" + dir.string() + "' && git init -q -b main && git -c user.name=t -c user.email=t@e "
                      "commit -q --allow-empty -m one";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return dir.string();
}

// What a recording leaves: rows, projects, events and log lines, with the
// random ids and the clock taken out.
struct Outcome {
    // One entry per table row, in table order: "ok" or the error text.
    std::vector<std::string> statuses;
    ojson sessions, projects;
    std::vector<std::string> events, database_log, claude_log;
    std::vector<std::string> uncommitted;
};

// Matches lower-case hexadecimal ids in the 8-4-4-4-12 form, so log lines from two passes with
// different ids compare equal.
std::string without_ids(std::string s) {
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    return std::regex_replace(s, uuid, "<id>");
}

class BatchRecording : public ::testing::Test {
protected:
    fs::path session(const std::string& name, const std::string& text) {
        fs::path p = home.path() / "sessions" / name;
        write_file(p, text);
        return p;
    }
    ObservedSession observed(const std::string& sid, const fs::path& file) {
        // The error_code form does not throw for a missing file, and its result is then no real
        // size, so 0 is used instead. That lets the table hold a session whose file does not
        // exist.
        std::error_code ec;
        auto size = fs::file_size(file, ec);
        return {"claude-code", "watcher-name", sid, file, ec ? 0 : size, std::nullopt};
    }

    // A failed query marks the test as failed and gives an empty array, so the caller can go on
    // without a check of its own.
    ojson query(database::Store& store, const std::string& text) {
        auto rows = database::execute_sql_query(store, text, {});
        EXPECT_TRUE(rows.ok()) << (rows ? "" : rows.error());
        ojson out = ojson::array();
        if (rows)
            for (auto& r : *rows) out.push_back(r);
        return out;
    }
    std::vector<std::string> log(const std::string& name) {
        std::vector<std::string> out;
        if (auto entries = logging::read_provider_logs(name, std::nullopt))
            for (auto& e : *entries) out.push_back(e.level + " " + without_ids(e.message));
        return out;
    }

    // A fresh store in its own file with what the table expects to find:
    // a refusing trigger and a session recorded before, without times.
    Outcome run(const std::string& db_name, const std::vector<ObservedSession>& table, bool batched) {
        // Both passes log into the same home; without this the second outcome would also contain
        // the lines of the first.
        fs::remove_all(home.korvel() / "logs");
        fs::path db_file = home.path() / db_name;
        auto emitter = std::make_shared<CommitCheckingEmitter>(db_file);
        database::Store store;
        EXPECT_TRUE(store.open(db_file).ok());
        {
            // The interface's SQL may not create triggers; the test's setup is native.
            auto lk = store.lock_open_connection();
            EXPECT_TRUE(lk.ok());
            EXPECT_TRUE(database::exec_sql(lk->db(),
                                           "CREATE TRIGGER refuse BEFORE INSERT ON agent_sessions WHEN NEW.session_id = "
                                           "'bad' BEGIN SELECT RAISE(ABORT, 'refused by test'); END")
                            .ok());
        }
        // late_end_before must be set by the test before this point. Its file is never written, so
        // the row starts without times and with the size 10, both of which the table's late-end
        // entry later replaces.
        EXPECT_TRUE(insert_session_immediately(store, "claude-code", "watcher-name", "late-end", late_end_before, 10,
                                               std::nullopt, providers::db_helpers::read_session_file_facts)
                        .ok());
        // The log lines of the preparation are dropped here, and the emitter is attached just
        // after, so the outcome holds neither lines nor events from the row inserted above.
        fs::remove_all(home.korvel() / "logs");
        store.set_app_handle(emitter);

        Outcome o;
        std::vector<Status> statuses;
        if (batched) {
            statuses = record_sessions(store, table, providers::db_helpers::read_session_file_facts);
        } else {
            for (const auto& s : table)
                statuses.push_back(insert_session_immediately(store, s.provider, s.project_name, s.session_id,
                                                              s.file_path, s.file_size, s.file_hash, providers::db_helpers::read_session_file_facts));
        }
        for (auto& s : statuses) o.statuses.push_back(s ? "ok" : s.error());
        // The random row ids and project ids are left out of the columns. The left join keeps
        // sessions without a project, with a null project_cwd, and the ordering makes the two
        // results comparable as whole arrays.
        o.sessions = query(store,
                           "SELECT s.session_id, s.provider, s.project_name, s.file_name, s.file_path, s.file_size, "
                           "s.file_hash, s.session_start_time, s.session_end_time, s.duration_ms, s.cwd, s.git_branch, "
                           "s.first_commit_hash, s.latest_commit_hash, s.processing_status, s.synced_to_server, "
                           "s.core_metrics_status, p.cwd AS project_cwd FROM agent_sessions s LEFT JOIN projects p "
                           "ON p.id = s.project_id ORDER BY s.session_id");
        o.projects = query(store, "SELECT name, github_repo, cwd, type FROM projects ORDER BY cwd");
        // Project ids differ between passes, so the events below name a project by its folder: an
        // event with a known project id becomes "project " and its cwd. Session ids match no
        // project and stay as they are.
        auto names = query(store, "SELECT id, cwd FROM projects");
        std::lock_guard lk(emitter->mu);
        for (auto& [e, id] : emitter->events) {
            std::string shown = id;
            for (auto& p : names)
                if (p["id"] == id) shown = "project " + p["cwd"].get<std::string>();
            o.events.push_back(e + " " + shown);
        }
        o.uncommitted = emitter->uncommitted;
        o.database_log = log("database");
        o.claude_log = log("claude-code");
        return o;
    }

    TempHome home;
    fs::path late_end_before;
};

}  // namespace

TEST_F(BatchRecording, OneBatchGivesWhatOneCallPerSessionGives) {
    std::string repo = git_repo(home.path() / "work" / "app");
    write_file(fs::path(repo) / "package.json", R"({"name":"my-app"})");
    std::string other = home.path() / "work" / "other", refused = home.path() / "work" / "refused";
    fs::create_directories(other);
    fs::create_directories(refused);
    auto cwd = [](const std::string& d) { return "\"cwd\":\"" + d + "\""; };

    auto a = session("a.jsonl", line("2025-01-01T10:00:00Z", cwd(repo)) + line("2025-01-01T10:30:00Z"));
    auto a2 = session("a2.jsonl", line("2025-01-01T11:00:00Z", cwd(repo)));
    auto no_dir = session("n.jsonl", line("2025-01-01T09:00:00Z", R"("cwd":"/no/such/dir")"));
    // This session has a folder no other session uses, so a project left behind for it would show
    // up as a third one.
    auto bad = session("bad.jsonl", line("2025-01-01T10:00:00Z", cwd(refused)));
    late_end_before = home.path() / "late-unread.jsonl";  // recorded without its times
    auto late = session("late-now.jsonl", line("2025-01-02T10:00:00Z", cwd(other)) + line("2025-01-02T10:05:00Z"));
    std::vector<ObservedSession> table = {
        observed("a", a),
        observed("n", no_dir),
        observed("bad", bad),                               // refused: alone in failing
        observed("m", home.path() / "missing.jsonl"),       // unreadable: recorded without times
        observed("a", a),                                   // repeated: an update
        observed("a2", a2),                                 // the same project again
        observed("late-end", late),                         // an existing row whose end is now known
    };

    Outcome one = run("one.db", table, false);
    Outcome batch = run("batch.db", table, true);

    EXPECT_EQ(batch.statuses, one.statuses);
    // The third entry is the refused one; the four after it still succeed, so one failure neither
    // stops nor undoes its neighbours.
    EXPECT_EQ(batch.statuses, (std::vector<std::string>{"ok", "ok", "refused by test", "ok", "ok", "ok", "ok"}));
    EXPECT_EQ(batch.sessions, one.sessions);
    EXPECT_EQ(batch.projects, one.projects);
    EXPECT_EQ(batch.events, one.events);
    EXPECT_EQ(batch.database_log, one.database_log);
    EXPECT_EQ(batch.claude_log, one.claude_log);
    // The streamed part is evaluated only when the expectation fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(batch.uncommitted.empty()) << batch.uncommitted.front();
    EXPECT_TRUE(one.uncommitted.empty());

    // What the table means, beyond being the same both ways.
    EXPECT_EQ(batch.events, (std::vector<std::string>{
                                "session-updated a", "session-completed a", "project-updated project " + repo,
                                "session-updated n", "session-completed n", "session-updated m", "session-updated a", "session-updated a2",
                                "session-completed a2", "session-updated late-end", "session-completed late-end",
                                "project-updated project " + other}));
    ASSERT_EQ(batch.sessions.size(), 5u);  // a, a2, late-end, m, n: nothing of "bad"
    // The refused session's project went with it.
    ASSERT_EQ(batch.projects.size(), 2u);
    // The projects are ordered by cwd, so work/app comes before work/other.
    EXPECT_EQ(batch.projects[0]["cwd"], repo);
    EXPECT_EQ(batch.projects[1]["cwd"], other);
    for (const auto& r : batch.sessions) {
        if (r["session_id"] == "a" || r["session_id"] == "a2") {
            EXPECT_EQ(r["project_name"], "my-app");
            EXPECT_EQ(r["project_cwd"], repo);
            EXPECT_EQ(r["git_branch"], "main");
        }
        if (r["session_id"] == "late-end") {
            // 2025-01-02T10:05:00Z in milliseconds, the time of the last line in late-now.jsonl.
            EXPECT_EQ(r["session_end_time"], 1735812300000);
            EXPECT_EQ(r["file_size"], static_cast<std::int64_t>(fs::file_size(late)));
        }
    }
    auto count = [](const std::vector<std::string>& v, const std::string& s) { return std::count(v.begin(), v.end(), s); };
    EXPECT_EQ(count(batch.database_log, "DEBUG ↻ Updated project other (<id>)"), 0);  // nothing changed in it
    // The table holds "a" twice: the first entry inserts the row and the second finds it there.
    EXPECT_EQ(count(batch.claude_log, "DEBUG Session a already exists, updating instead"), 1);
    // From 10:00 to 10:30 is 30 × 60 × 1000 = 1800000 ms. The line appears once because the
    // repeated entry is an update, not a second save.
    EXPECT_EQ(count(batch.claude_log, "INFO 💾 Session a saved to local database | Start: 10:00:00, End: 10:30:00, "
                                      "Duration: 1800000ms"),
              1);
    EXPECT_EQ(count(batch.database_log, "INFO ✓ Session late-end completed, emitted event for metrics processing"), 1);
}

TEST_F(BatchRecording, TheDatabaseIsWriteAheadLoggedOnBothConnections) {
    database::Store store;
    fs::path file = home.path() / "wal.db";
    ASSERT_TRUE(store.open(file).ok());
    auto p = session("w.jsonl", line("2025-01-01T10:00:00Z"));
    ASSERT_TRUE(insert_session_immediately(store, "claude-code", "x", "w", p, fs::file_size(p), std::nullopt, providers::db_helpers::read_session_file_facts).ok());
    // Gives the first column of the first row as text, or an empty string on failure. The text
    // belongs to the statement, so it is copied into out before finalize.
    auto pragma = [](sqlite3* db, const char* sql) {
        sqlite3_stmt* st = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        return out;
    };
    {
        auto lk = store.lock_open_connection();
        ASSERT_TRUE(lk);
        EXPECT_EQ(pragma(lk->db(), "PRAGMA journal_mode"), "wal");
        EXPECT_EQ(pragma(lk->db(), "PRAGMA synchronous"), "1");  // NORMAL
    }
    // Checked while the store is still open, because SQLite normally removes this file when the
    // last connection closes.
    EXPECT_TRUE(fs::exists(fs::path(file.string() + "-wal")));

    // The window's SQL service opens the same file the same way.
    std::string mode, sync;
    // The settings are read inside the callback because synchronous belongs to a connection, not
    // to the file, so another connection could not tell it. Both strings start empty, so the
    // checks below also fail if the callback never runs.
    shell::SqlService sql(home.path(), {{"sqlite:wal.db", [&](sqlite3* db) {
                                             mode = pragma(db, "PRAGMA journal_mode");
                                             sync = pragma(db, "PRAGMA synchronous");
                                             return database::apply_migrations(db);
                                         }}});
    ASSERT_TRUE(sql.load("sqlite:wal.db"));
    EXPECT_EQ(mode, "wal");
    EXPECT_EQ(sync, "1");
}
