/*
 * Drives the headless host through its commands and checks what it keeps in its SQLite store:
 * migrations, ratings, projects and watched sessions. The tests make a temporary home first,
 * because the host takes its paths from it when it starts. Commands go through `h.request`;
 * `value_of` and `sql` unwrap the successful answers, while expected failures are read straight
 * from the `error` key. Rows are planted with `execute_sql` or with `write_store`, a second
 * connection to the same file that needs the store to be there already.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "test_support.hpp"

using namespace korvel;
using namespace korvel::test;

namespace {

// Gives null when the answer carries no `value`, so a command that returns nothing and one that
// returns null look alike here. A failed answer is reported through EXPECT, which lets the caller
// run on with that null.
ojson value_of(const ojson& answer) {
    EXPECT_EQ(answer["ok"], true) << dump_compact(answer);
    return answer.contains("value") ? answer["value"] : ojson();
}

// The rows come back as an array of objects keyed by column name, so a computed column needs an
// alias such as `AS n` to be read by a plain key.
ojson sql(Headless& h, const std::string& text, ojson params = ojson::array()) {
    return value_of(h.request("execute_sql", {{"sql", text}, {"params", params}}));
}

}  // namespace

TEST(StoreCommands, FreshStartMigratesOnceAndSecondStartAddsNothing) {
    TempHome home;
    std::string bookkeeping;
    {
        Headless h(home.path());
        auto rows = sql(h, "SELECT COUNT(*) AS n, MAX(version) AS v FROM korvel_migrations");
        EXPECT_EQ(dump_compact(rows), R"([{"n":25,"v":25}])");
        // Install time and duration are read along with the versions: a migration applied again
        // could show in them even if the number of rows stayed the same.
        bookkeeping = dump_compact(sql(h, "SELECT version, installed_on, execution_time FROM korvel_migrations"));
        // Closing its input ends the host, and the exit is awaited so that the second host finds
        // the store released.
        h.close_stdin();
        EXPECT_EQ(h.wait_exit(), 0);
    }
    EXPECT_TRUE(fs::exists(home.path() / ".config/com.korvel.desktop/korvel.db"));
    Headless h(home.path());
    EXPECT_EQ(dump_compact(sql(h, "SELECT version, installed_on, execution_time FROM korvel_migrations")), bookkeeping);
}

TEST(StoreCommands, RatingRoundTripAndEvents) {
    TempHome home;
    Headless h(home.path());
    sql(h, "SELECT 1");  // the store is made
    ASSERT_EQ(write_store(home.path(),
                          "INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, "
                          "file_size, created_at, uploaded_at, synced_to_server) VALUES ('row-1', 'codex', 'proj', "
                          "'sess-1', 'f.jsonl', '/f.jsonl', 12, 1, 1, 1)"),
              "");

    EXPECT_TRUE(value_of(h.request("get_session_rating", {{"sessionId", "sess-1"}})).is_null());
    EXPECT_TRUE(value_of(h.request("quick_rate_session", {{"sessionId", "sess-1"}, {"rating", "thumbs_up"}})).is_null());
    // The event may be read before or after the answer to the command. It is found either way,
    // because events are queued as they come in.
    auto ev = h.wait_event("session-updated");
    ASSERT_TRUE(ev);
    EXPECT_EQ((*ev)["payload"], "sess-1");
    EXPECT_EQ(value_of(h.request("get_session_rating", {{"sessionId", "sess-1"}})), "thumbs_up");

    // The row was planted with `synced_to_server` 1, so the 0 read here is the work of the rating,
    // which also made the joined `session_assessments` row.
    auto rows = sql(h,
                    "SELECT s.synced_to_server AS synced, s.assessment_status AS status, a.responses, a.rating, "
                    "a.survey_type FROM agent_sessions s JOIN session_assessments a USING (session_id)");
    EXPECT_EQ(dump_compact(rows),
              R"([{"rating":"thumbs_up","responses":"{}","status":"rating_only","survey_type":null,"synced":0}])");

    // The refusals are compared as full texts: a session that does not exist, a placeholder
    // without a value, and two statements in one call.
    auto missing = h.request("quick_rate_session", {{"sessionId", "ghost"}, {"rating", "meh"}});
    EXPECT_EQ(missing["error"], "Failed to save rating: Query returned no rows");
    auto bad = h.request("execute_sql", {{"sql", "SELECT ?"}, {"params", ojson::array()}});
    EXPECT_EQ(bad["error"], "Wrong number of parameters passed to query. Got 0, needed 1");
    auto two = h.request("execute_sql", {{"sql", "SELECT 1; DELETE FROM agent_sessions"}, {"params", ojson::array()}});
    EXPECT_EQ(two["error"], "Multiple statements provided");
}

TEST(StoreCommands, ProjectRecords) {
    TempHome home;
    Headless h(home.path());
    sql(h,
        "INSERT INTO projects (id, name, github_repo, cwd, type, created_at, updated_at) VALUES "
        "('p1', 'one', NULL, '/one', 'generic', 10, 20), ('p2', 'two', 'https://x/r', '/two', 'go', 11, 30)");
    ASSERT_EQ(write_store(home.path(),
                          "INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, "
                          "file_size, created_at, uploaded_at, project_id) VALUES ('r', 'codex', 'two', 's', 'f', "
                          "'/f', 1, 1, 1, 'p2')"),
              "");
    // `p2` comes first, having the later times, and its count of 1 is the session planted with
    // `project_id` 'p2'. `p1` has no session and must read 0, not null.
    EXPECT_EQ(dump_compact(value_of(h.request("get_all_projects"))),
              R"([{"createdAt":11,"cwd":"/two","githubRepo":"https://x/r","id":"p2","name":"two","sessionCount":1,)"
              R"("type":"go","updatedAt":30},{"createdAt":10,"cwd":"/one","githubRepo":null,"id":"p1","name":"one",)"
              R"("sessionCount":0,"type":"generic","updatedAt":20}])");
    EXPECT_EQ(value_of(h.request("get_project_by_id", {{"projectId", "p1"}}))["sessionCount"], 0);
    EXPECT_TRUE(value_of(h.request("get_project_by_id", {{"projectId", "nope"}})).is_null());
}

TEST(StoreCommands, StartWithoutDatabaseReportsAndGoesOn) {
    TempHome home;
    // A plain file stands where the store's folder belongs, so the database cannot be opened and
    // the commands have to answer without it.
    write_file(home.path() / ".config/com.korvel.desktop", "not a directory");
    Headless h(home.path());
    EXPECT_EQ(h.request("get_all_projects")["error"], "Failed to get projects: Database not initialized");
    EXPECT_EQ(h.request("get_project_by_id", {{"projectId", "p"}})["error"], "Failed to get project: Database not initialized");
    EXPECT_EQ(h.request("get_session_rating", {{"sessionId", "s"}})["error"], "Failed to get rating: Database not initialized");
    EXPECT_EQ(h.request("execute_sql", {{"sql", "SELECT 1"}, {"params", ojson::array()}})["error"],
              "Database not initialized");
    h.close_stdin();
    EXPECT_EQ(h.wait_exit(), 0);
    EXPECT_NE(h.stderr_text().find("Failed to initialize database: Invalid path: "), std::string::npos) << h.stderr_text();
}

TEST(StoreCommands, WatchedSessionIsRecordedAndReadBack) {
    TempHome home;
    fs::path claude = home.path() / ".claude";
    fs::path project_dir = home.path() / "work" / "app";
    // The manifest makes this a Rust project, read back below as type `rust`. Folder and package
    // are both called `app`, so the test does not tell which of them gives the name.
    write_file(project_dir / "Cargo.toml", "[package]\nname = \"app\"\n");
    fs::create_directories(claude / "projects" / "-work-app");
    Headless h(home.path());
    ojson cfg = {{"enabled", true},         {"homeDirectory", claude.string()}, {"projectSelection", "ALL"},
                 {"selectedProjects", ojson::array()}, {"lastScanned", nullptr}, {"syncMode", "Nothing"}};
    value_of(h.request("save_provider_config_command", {{"providerId", "claude-code"}, {"config", cfg}}));
    // The watcher runs before the session file exists, so the record comes from a file that
    // appears while it is watching.
    value_of(h.request("start_claude_watcher", {{"projects", {"-work-app"}}}));

    std::string text = R"({"type":"user","cwd":")" + project_dir.string() +
                       R"(","timestamp":"2025-01-01T10:00:00Z"})" "\n" R"({"type":"assistant","timestamp":"2025-01-01T10:02:03.500Z"})" "\n";
    write_file(claude / "projects" / "-work-app" / "sess-w.jsonl", text);
    auto completed = h.wait_event("session-completed");
    ASSERT_TRUE(completed) << h.stderr_text();
    EXPECT_EQ((*completed)["payload"], "sess-w");
    ASSERT_TRUE(h.wait_event("project-updated"));

    // The row is polled for rather than expected at once after the events. An error answer inside
    // the predicate still fails the test, even if a later try succeeds.
    ASSERT_TRUE(wait_until([&] {
        auto rows = sql(h, "SELECT project_name FROM agent_sessions WHERE session_id = 'sess-w'");
        return rows.size() == 1 && rows[0]["project_name"] == "app";
    }));
    auto rows = sql(h,
                    "SELECT s.cwd, s.duration_ms, s.file_name, s.provider, s.session_start_time, p.type "
                    "FROM agent_sessions s JOIN projects p ON p.id = s.project_id");
    // From 10:00:00 to 10:02:03.500 is 2 * 60 + 3.5 = 123.5 seconds, hence 123500; the start is
    // the first timestamp in milliseconds since 1970.
    EXPECT_EQ(dump_compact(rows), R"([{"cwd":")" + project_dir.string() +
                                      R"(","duration_ms":123500,"file_name":"sess-w.jsonl","provider":"claude-code",)"
                                      R"("session_start_time":1735725600000,"type":"rust"}])");
}
