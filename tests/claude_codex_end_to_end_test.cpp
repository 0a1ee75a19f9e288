/*
 * Drives the headless program over a temporary home: session files are laid out as Claude Code and
 * Codex write them, and the results are read back through requests, log files and standard error.
 * Settings must be in place before Headless is made, since the watchers start with it. Recording
 * goes on in the background, so the tests poll with wait_until before they compare. Rows fetched
 * through execute_sql show whether a session is stored once, under the expected id and project.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "database/recording.hpp"
#include "database/store.hpp"
#include "providers/session_file_facts.hpp"
#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;

namespace {

// Cuts after each newline and keeps it, so a piece can be written to a file as it is. "a\nb\n"
// gives "a\n" and "b\n": pos goes 0, 2, 4, and 4 is the size, which ends the loop. The text must
// end in a newline, as the loop relies on finding one from pos on.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        out.push_back(text.substr(pos, nl - pos + 1));
        pos = nl + 1;
    }
    return out;
}

// The LEFT JOIN keeps a session that has no project linked, with a null project, so a caller can
// tell that from having no row.
ojson rows(Headless& h, const std::string& session_id) {
    auto answer = h.request("execute_sql",
                            ojson{{"sql",
                                   "SELECT s.provider, s.project_name, s.file_path, s.file_size, s.session_start_time, "
                                   "s.session_end_time, s.cwd, p.name AS project FROM agent_sessions s "
                                   "LEFT JOIN projects p ON p.id = s.project_id WHERE s.session_id = ?"},
                                  {"params", ojson::array({session_id})}});
    // A failed request looks like no rows, which lets a polling caller try again.
    return answer.value("ok", false) ? answer["value"] : ojson::array();
}

}  // namespace

TEST(ClaudeCodexEndToEnd, HeadlessStartsTheWatchersAndRecordsSessionsAsTheyAreWritten) {
    TempHome home;
    fs::path alpha = home.path() / "work" / "alpha", beta = home.path() / "work" / "beta";
    fs::create_directories(alpha);
    fs::create_directories(beta);

    const std::string claude_id = "5d3c2a10-0000-4000-8000-000000000001";
    fs::path claude_file = home.path() / ".claude" / "projects" / "-work-alpha" / (claude_id + ".jsonl");
    auto claude_lines = lines_of(fixture("claude/session.jsonl", alpha));
    // Just the first line goes in before the start; the second is kept back to be appended under a
    // running watcher.
    write_file(claude_file, claude_lines.at(0));
    fs::path day = home.path() / ".codex" / "sessions" / "2025" / "03" / "09";
    fs::create_directories(day);
    write_file(home.path() / ".codex" / "config.toml", "[projects.\"" + beta.string() + "\"]\n");
    enable_provider("claude-code", "~/.claude");
    enable_provider("codex", "~/.codex");

    Headless h(home.path());
    // Codex is polled for and Claude's status is then read once, so Claude's watcher must be
    // running by the time Codex's is.
    ASSERT_TRUE(wait_until([&] {
        return h.request("get_codex_watcher_status")["value"]["is_running"] == true;
    })) << h.stderr_text();
    EXPECT_EQ(h.request("get_claude_watcher_status")["value"]["is_running"], true);
    // The line follows the watcher's start and reaches us through a pipe.
    EXPECT_TRUE(wait_until([&] { return h.stderr_text().find("Claude Code watcher started automatically") != std::string::npos; }));

    append_file(claude_file, claude_lines.at(1));
    ojson row;
    ASSERT_TRUE(wait_until([&] {
        auto r = rows(h, claude_id);
        // The first line alone is recorded at start (it was written before);
        // wait for the appended one.
        if (r.empty() || r[0]["file_size"] != fs::file_size(claude_file) || r[0]["session_end_time"].is_null() ||
            r[0]["project"].is_null())
            return false;
        row = r[0];
        return true;
    })) << h.stderr_text();
    EXPECT_EQ(row["provider"], "claude-code");
    EXPECT_EQ(row["file_path"], claude_file.string());
    EXPECT_EQ(row["file_size"], fs::file_size(claude_file));
    // Milliseconds since 1970 in UTC: 2025-03-09 10:00:00.000 here, 10:00:05.250 in the next line.
    EXPECT_EQ(row["session_start_time"], 1741514400000);
    EXPECT_EQ(row["session_end_time"], 1741514405250);
    EXPECT_EQ(row["cwd"], alpha.string());
    EXPECT_EQ(row["project"], "alpha");
    EXPECT_TRUE(h.wait_event("session-updated"));

    const std::string codex_id = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    fs::path rollout = day / ("rollout-2025-03-09T11-00-00-" + codex_id + ".jsonl");
    write_file(rollout, fixture("codex/rollout.jsonl", beta));
    ASSERT_TRUE(wait_until([&] {
        auto r = rows(h, codex_id);
        if (r.empty() || r[0]["project"].is_null()) return false;
        row = r[0];
        return true;
    })) << h.stderr_text();
    EXPECT_EQ(row["provider"], "codex");
    EXPECT_EQ(row["project_name"], "beta");
    EXPECT_EQ(row["session_start_time"], 1741518000000);
    EXPECT_EQ(row["session_end_time"], 1741518003500);
    EXPECT_EQ(row["cwd"], beta.string());

    // The watcher logs a new session after publishing it, so the row can be
    // in before the line is.
    const std::string claude_new = "INFO 🆕 New Claude Code session detected: " + claude_id;
    const std::string codex_new = "INFO 🆕 New Codex session detected: " + codex_id;
    EXPECT_TRUE(wait_until([&] { return count_lines(log_lines("codex"), codex_new) > 0; }));
    // Claude's file was there before the start and grew afterwards, and must still be announced a
    // single time.
    EXPECT_EQ(count_lines(log_lines("claude-code"), claude_new), 1u);
    EXPECT_EQ(count_lines(log_lines("codex"), codex_new), 1u);
}

namespace {

// Built through the JSON library, so quotes or backslashes in the path are escaped; the newline
// ends the record.
std::string claude_line(const std::string& session_id, const std::string& time, const fs::path& cwd) {
    ojson l = {{"type", "user"}, {"sessionId", session_id}, {"timestamp", time}, {"cwd", cwd.string()}};
    return l.dump() + "\n";
}

// Has no filter on the session id: a second row for the same file under another id would show up
// here.
ojson all_rows(Headless& h) {
    auto answer = h.request("execute_sql", ojson{{"sql", "SELECT session_id, file_path, file_size FROM agent_sessions "
                                                          "ORDER BY session_id"},
                                                 {"params", ojson::array()}});
    return answer.value("ok", false) ? answer["value"] : ojson::array();
}

}  // namespace

// A resumed session's file starts with lines of the session it resumed,
// under that one's "sessionId"; its name is its own. The history import,
// the start-up catch-up and the watcher record it as one session under its
// name, or under the id an older version recorded it with.
TEST(ClaudeCodexEndToEnd, AResumedSessionsFileIsOneRowWhateverRoadSeesIt) {
    // Both rounds run the same steps; they differ in whether a row exists before the program
    // starts, and so in the id expected throughout.
    for (const bool recorded_before : {false, true}) {
        SCOPED_TRACE(recorded_before ? "recorded by an older version" : "new");
        TempHome home;
        fs::path alpha = home.path() / "work" / "alpha";
        fs::create_directories(alpha);
        const std::string earlier = "0c0c0c0c-0000-4000-8000-00000000000a", resumed = "0c0c0c0c-0000-4000-8000-00000000000b";
        const fs::path file = home.path() / ".claude" / "projects" / "-work-alpha" / (resumed + ".jsonl");
        write_file(file, claude_line(earlier, "2025-03-09T10:00:00Z", alpha) +
                             claude_line(resumed, "2025-03-09T10:05:00Z", alpha));
        enable_provider("claude-code", "~/.claude");
        std::string id = resumed;
        if (recorded_before) {
            // As an older version's import did: under the first line's id.
            database::Store store;
            // The store lives in this block and is destroyed at its end, before Headless starts on
            // the same home.
            ASSERT_TRUE(database::init_database(store).ok());
            std::vector<providers::db_helpers::ObservedSession> old = {
                {"claude-code", "-work-alpha", earlier, file, fs::file_size(file), std::nullopt, true}};
            ASSERT_TRUE(providers::db_helpers::record_sessions(store, old, providers::db_helpers::read_session_file_facts)
                            .front()
                            .ok());
            // The row already there decides: imports and the watcher must keep the earlier id
            // instead of adding a row under the file's name.
            id = earlier;
        }

        Headless h(home.path());
        // An ASSERT in here leaves the lambda alone, not the test. Two calls in a row show that a
        // repeated import finds the same single session under the same id.
        auto import = [&] {
            auto found = h.request("scan_historical_sessions", {{"providerId", "claude-code"}});
            ASSERT_EQ(found["ok"], true) << found;
            ASSERT_EQ(found["value"].size(), 1u);
            EXPECT_EQ(found["value"][0]["session_id"], id);
        };
        import();
        import();
        ASSERT_TRUE(wait_until([&] { return h.request("get_claude_watcher_status")["value"]["is_running"] == true; }));
        append_file(file, claude_line(resumed, "2025-03-09T10:09:00Z", alpha));
        ojson rows;
        ASSERT_TRUE(wait_until([&] {
            rows = all_rows(h);
            // More than one row ends the wait too, so a duplicate fails at the count below at once
            // instead of after the timeout. With one row, the file size shows that the appended
            // line was taken in.
            return rows.size() > 1 || (rows.size() == 1 && rows[0]["file_size"] == fs::file_size(file));
        })) << dump_compact(rows);
        ASSERT_EQ(rows.size(), 1u) << dump_compact(rows);
        EXPECT_EQ(rows[0]["session_id"], id);
        EXPECT_EQ(rows[0]["file_path"], file.string());
        import();
        EXPECT_EQ(all_rows(h).size(), 1u);
    }
}

// A file name is the user's data, not terminal input: written with escapes
// that retitle and clear a terminal, it reaches app.log and standard error
// escaped, as the JSON provider log has it.
TEST(ClaudeCodexEndToEnd, ControlCharactersInAFileNameReachNoLogRaw) {
    TempHome home;
    fs::path alpha = home.path() / "work" / "alpha";
    fs::create_directories(alpha);
    // The literal is split before "1m" because a hex escape takes in all the hex digits after it:
    // unsplit, \x9b1 would be read as one number. C2 9B is the UTF-8 form of U+009B.
    const std::string name = "\x1b]0;title\x07\x1b[2J\x7f\xc2\x9b" "1m-5d3c2a10-0000-4000-8000-000000000009";
    fs::path file = home.path() / ".claude" / "projects" / "-work-alpha" / (name + ".jsonl");
    fs::create_directories(file.parent_path());
    enable_provider("claude-code", "~/.claude");

    Headless h(home.path());
    ASSERT_TRUE(wait_until([&] { return h.request("get_claude_watcher_status")["value"]["is_running"] == true; }))
        << h.stderr_text();
    write_file(file, lines_of(fixture("claude/session.jsonl", alpha)).at(0));
    const fs::path app_log = home.path() / ".korvel" / "logs" / "app.log";
    const std::string escaped = "\\u001b]0;title\\u0007\\u001b[2J\\u007f\\u009b1m-5d3c2a10";
    auto detected = [&](const std::string& text) {
        return text.find("New Claude Code session detected") != std::string::npos &&
               text.find(escaped) != std::string::npos;
    };
    ASSERT_TRUE(wait_until([&] { return detected(h.stderr_text()) && detected(read_file(app_log)); }))
        << h.stderr_text();
    const std::string json_log = read_file(app_log.parent_path() / "claude-code.log");
    // Stops before DEL, since JSON does not require DEL or U+009B to be escaped; for the same
    // reason the last loop leaves this log out.
    EXPECT_NE(json_log.find("\\u001b]0;title\\u0007\\u001b[2J"), std::string::npos);
    for (const auto& [where, text] : {std::pair{"standard error", h.stderr_text()}, {"app.log", read_file(app_log)},
                                      {"claude-code.log", json_log}}) {
        for (const char* raw : {"\x1b", "\x07"}) EXPECT_EQ(text.find(raw), std::string::npos) << where << " holds ESC or BEL";
    }
    // Terminals that take DEL and the C1 controls see none either.
    for (const auto& [where, text] : {std::pair{"standard error", h.stderr_text()}, {"app.log", read_file(app_log)}}) {
        for (const char* raw : {"\x7f", "\xc2\x9b"}) EXPECT_EQ(text.find(raw), std::string::npos) << where << " holds DEL or CSI";
    }
}
