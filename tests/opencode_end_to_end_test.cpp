/*
 * Runs the headless program against an OpenCode storage tree built in a temporary home and checks
 * what reaches the database, the cached transcripts and the command answers. Records go in through
 * OpenCodeTree, the program converts them to one JSONL file per session under the cache folder,
 * and the tests compare each row with that file. Work done in the background is polled with
 * wait_until, while command answers are checked directly. The provider is enabled before the
 * program starts, so that the watcher comes up by itself.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "opencode_test_util.hpp"
#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;

namespace {

// A failed answer becomes null. Polls that index the result, as in value_of(...)["is_running"] ==
// true, then read as not yet and try again instead of throwing.
ojson value_of(const ojson& answer) { return answer.value("ok", false) ? answer["value"] : ojson(); }

}  // namespace

// One process serves the whole test, so the steps depend on their order: the FIFO must stay until
// the project list is checked, and the watcher must be running before the live session is written.
TEST(OpenCodeEndToEnd, HeadlessStartsTheWatcherRecordsSessionsAndServesTheCommands) {
    TempHome home;
    const fs::path worktree = home.path() / "work" / "app";
    fs::create_directories(worktree);
    OpenCodeTree tree(home.path() / ".local" / "share" / "opencode" / "storage");
    tree.project("p1", worktree.string());
    // An old session already there, and a FIFO where a record should be:
    // neither holds up the start or the answers.
    tree.session("p1", "old");
    tree.message("old", "old-m", "user", {{"created", 1700000000000}});
    tree.text_part("old-m", "x", "from before", 1700000000000);
    // Opening a FIFO for reading blocks until some writer opens it, and none does here, so a plain
    // read of this record would hang.
    ASSERT_EQ(::mkfifo((tree.root() / "message" / "old" / "fifo.json").c_str(), 0600), 0);
    enable_provider("opencode", "~/.local/share/opencode");

    Headless h(home.path(), {{"XDG_DATA_HOME", (home.path() / ".local" / "share").string()}});
    ASSERT_TRUE(wait_until([&] { return value_of(h.request("get_opencode_watcher_status"))["is_running"] == true; }))
        << h.stderr_text();
    // The line follows the watcher's start and reaches us through a pipe.
    EXPECT_TRUE(wait_until([&] { return h.stderr_text().find("OpenCode watcher started automatically") != std::string::npos; }));

    // A live session reaches the store through the cached transcript.
    tree.session("p1", "live");
    tree.message("live", "live-m", "user", {{"created", 1700000001000}});
    tree.text_part("live-m", "a", "hello", 1700000001000);
    const fs::path cached = home.korvel() / "cache" / "opencode" / "live.jsonl";
    // Kept outside the lambda so that the last row seen is there for the failure message and for
    // the checks below.
    ojson row;
    ASSERT_TRUE(wait_until([&] {
        auto rows = value_of(h.request("execute_sql", {{"sql", "SELECT provider, project_name, file_path, file_size, "
                                                               "session_start_time, cwd FROM agent_sessions WHERE "
                                                               "session_id = ?"},
                                                       {"params", ojson::array({"live"})}}));
        if (!rows.is_array() || rows.empty()) return false;
        row = rows[0];
        // The session may be converted before its part is written, then again.
        std::error_code ec;
        // With ec a file not there yet gives an error value instead of an exception. Equal sizes
        // mean the row describes the file as it now is, and "hello" rules out a conversion made
        // before the part was written.
        return row["file_size"] == fs::file_size(cached, ec) && read_file(cached).find("hello") != std::string::npos;
    })) << h.stderr_text() << row.dump();
    EXPECT_EQ(row["provider"], "opencode");
    EXPECT_EQ(row["project_name"], "app");
    EXPECT_EQ(row["file_path"], cached.string());
    EXPECT_EQ(row["file_size"], fs::file_size(cached));
    // The start is the message's own time, in milliseconds.
    EXPECT_EQ(row["session_start_time"], 1700000001000);
    EXPECT_EQ(row["cwd"], worktree.string());

    // The project list, with the live session's end as its time (the old
    // session does not convert while the FIFO is there).
    auto projects =
        value_of(h.request("scan_projects_command", {{"providerId", "opencode"}, {"directory", "~/.local/share/opencode"}}));
    ASSERT_EQ(projects.size(), 1u) << projects.dump();
    EXPECT_EQ(projects[0]["name"], "app");
    EXPECT_EQ(projects[0]["path"], worktree.string());
    // 1700000001000 ms is 22:13:21 UTC; the old session's 1700000000000 would give 22:13:20.
    EXPECT_EQ(projects[0]["lastModified"], "2023-11-14T22:13:21+00:00");

    // The history scan returns the sessions that convert, and says why not the other.
    fs::remove(tree.root() / "message" / "old" / "fifo.json");
    // With the FIFO gone the old session converts too, so two are expected.
    auto found = value_of(h.request("scan_historical_sessions", {{"providerId", "opencode"}}));
    ASSERT_EQ(found.size(), 2u) << found.dump();
    // A set, since the order of the answer does not matter; with the size checked above it also
    // rules out one session returned twice.
    std::set<std::string> ids;
    for (const auto& s : found) {
        ids.insert(s["session_id"].get<std::string>());
        EXPECT_EQ(s["provider"], "opencode");
        EXPECT_EQ(s["project_name"], "app");
        EXPECT_EQ(s["file_size"], fs::file_size(s["file_path"].get<std::string>()));
    }
    EXPECT_EQ(ids, (std::set<std::string>{"old", "live"}));
    EXPECT_TRUE(has_line_starting(log_lines("opencode"), "INFO 📊 Found 2 OpenCode sessions"));

    EXPECT_EQ(value_of(h.request("stop_opencode_watcher")), nullptr);
    // Compared as text, so the names, order and zero counts of the fields are all fixed. There is
    // no polling: the watcher must be down once the stop is answered.
    EXPECT_EQ(dump_compact(value_of(h.request("get_opencode_watcher_status"))),
              R"({"is_running":false,"pending_uploads":0,"processing_uploads":0,"failed_uploads":0})");
    auto restarted = h.request("start_opencode_watcher", {{"projects", ojson::array()}});
    EXPECT_EQ(value_of(restarted), nullptr);  // "ALL": the list is not needed
    EXPECT_EQ(value_of(h.request("get_opencode_watcher_status"))["is_running"], true);
    // The settings change under the running program, and the next start request must go by them:
    // "other" is not in the selection, so nothing is left to watch.
    enable_provider("opencode", "~/.local/share/opencode", "SELECTED", {"app"});
    auto bad = h.request("start_opencode_watcher", {{"projects", ojson::array({"other"})}});
    EXPECT_EQ(bad["error"], "Failed to create OpenCode watcher: No valid projects selected for watching");
    // The refused start leaves the watcher from the earlier start running.
    EXPECT_EQ(value_of(h.request("get_opencode_watcher_status"))["is_running"], true);
}

// The start-up catch-up, the watcher and the history import each write a
// tool's input with the keys of every object in byte order.
TEST(OpenCodeEndToEnd, EveryRoadWritesAToolInputWithItsKeysInByteOrder) {
    TempHome home;
    const fs::path worktree = home.path() / "work" / "app";
    fs::create_directories(worktree);
    OpenCodeTree tree(home.path() / ".local" / "share" / "opencode" / "storage");
    tree.project("p1", worktree.string());
    // Keys are out of order at the top, in a nested object and in an object inside an array. "b"
    // comes twice, and the later value, 4, is the one kept.
    const std::string input = R"({"filePath":"/w/a.ts","b":2,"a":{"z":1,"y":[3,{"d":0,"c":1}]},"b":4})";
    const std::string sorted = R"("input":{"a":{"y":[3,{"c":1,"d":0}],"z":1},"b":4,"filePath":"/w/a.ts"})";
    // Checks the expected text itself: json keeps its keys sorted, whereas ojson would keep them
    // as inserted.
    ASSERT_EQ("\"input\":" + json::parse(input).dump(), sorted);
    auto write = [&](const std::string& id) {
        tree.session("p1", id);
        tree.message(id, id + "-m", "assistant", {{"created", 1700000000000}});
        // Written as raw text, because building the part as a JSON object would lose the repeated
        // "b" before the program saw it.
        tree.raw("part/" + id + "-m/t.json", R"({"id":"t","type":"tool","time":{"start":1700000000000},"tool":"edit",)"
                                             R"("callID":"c1","state":{"status":"completed","input":)" + input + "}}");
    };
    auto cached = [&](const std::string& id) { return home.korvel() / "cache" / "opencode" / (id + ".jsonl"); };
    auto sorted_in = [&](const std::string& id) {
        return fs::exists(cached(id)) && read_file(cached(id)).find(sorted) != std::string::npos;
    };
    // Call this only once the cached file exists: file_size without an error code throws on a
    // missing file, which is why the waits below test fs::exists first.
    auto recorded = [&](Headless& h, const std::string& id) {
        auto rows = value_of(h.request("execute_sql", {{"sql", "SELECT file_size FROM agent_sessions WHERE session_id = ?"},
                                                       {"params", ojson::array({id})}}));
        return rows.is_array() && !rows.empty() && rows[0]["file_size"] == fs::file_size(cached(id));
    };
    // Written before the program starts, so the start-up catch-up has to find it.
    write("before");
    enable_provider("opencode", "~/.local/share/opencode");

    Headless h(home.path(), {{"XDG_DATA_HOME", (home.path() / ".local" / "share").string()}});
    ASSERT_TRUE(wait_until([&] { return fs::exists(cached("before")) && recorded(h, "before"); })) << h.stderr_text();
    EXPECT_TRUE(sorted_in("before")) << read_file(cached("before"));

    // Wait for the watcher first, or the catch-up might pick up "live" and the watcher's own road
    // would go untested.
    ASSERT_TRUE(wait_until([&] { return value_of(h.request("get_opencode_watcher_status"))["is_running"] == true; }));
    write("live");
    ASSERT_TRUE(wait_until([&] { return fs::exists(cached("live")) && recorded(h, "live"); })) << h.stderr_text();
    EXPECT_TRUE(sorted_in("live")) << read_file(cached("live"));

    // With the watcher stopped and both cached files removed, the transcripts checked at the end
    // can only be ones the import wrote.
    EXPECT_EQ(value_of(h.request("stop_opencode_watcher")), nullptr);
    fs::remove(cached("before"));
    fs::remove(cached("live"));
    auto found = value_of(h.request("scan_historical_sessions", {{"providerId", "opencode"}}));
    ASSERT_EQ(found.size(), 2u) << found.dump();
    EXPECT_TRUE(sorted_in("before"));
    EXPECT_TRUE(sorted_in("live"));
}
