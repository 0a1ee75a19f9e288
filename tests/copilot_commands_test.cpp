/*
 * Drives the Copilot watcher through requests and events of a Headless instance and checks the
 * answers against the files left in a temporary home. One test takes the watcher from refusal
 * through waiting and running to stopped. The other writes a session document, lets it become a
 * snapshot, then shortens it and follows the result into the index and the agent_sessions table.
 * Configuration and folders must be on disk before the request or startup that reads them, and
 * results that arrive later are awaited before they are compared.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "settings.hpp"
#include "test_support.hpp"

using namespace korvel;
using namespace korvel::test;
namespace fs = std::filesystem;

namespace {

// Size and entry count are set separately because both take part in spotting a restarted document.
// With a pad of 2000, ten entries exceed 20000 bytes and three come to a little over 6000. The
// index is also the seconds field, padded to two digits, so the times stay valid for up to 60
// entries.
std::string session_doc(std::size_t entries, std::size_t pad, const std::string& path_arg) {
    ojson tl = ojson::array();
    for (std::size_t i = 0; i < entries; ++i) {
        ojson e = {{"type", i % 2 ? "copilot" : "user"},
                   {"timestamp", "2026-12-01T09:15:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".000Z"},
                   {"id", "t" + std::to_string(i)},
                   {"text", std::string(pad, 'x')}};
        // The arguments are dumped first, so the entry holds JSON inside a string. Only the first
        // entry has a path, and it alone decides the project.
        if (i == 0) e["arguments"] = ojson{{"path", path_arg}}.dump();
        tl.push_back(e);
    }
    return ojson{{"sessionId", "copilot-own-id"},
                 {"startTime", "2026-12-01T09:15:00.000Z"},
                 {"chatMessages", ojson::array({ojson{{"role", "user"}, {"content", "hi"}}})},
                 {"timeline", tl}}
        .dump();
}

void enable_copilot(const fs::path& home) {
    write_file(home / ".korvel" / "providers" / "github-copilot.json",
               R"({"enabled":true,"homeDirectory":"~/.copilot","projectSelection":"ALL","selectedProjects":[],"lastScanned":null,"syncMode":"Nothing"})");
}

// EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value. A refused
// answer is printed whole.
ojson ok_value(const ojson& answer) {
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    return answer["value"];
}

// The next "session-updated" event whose payload names a Copilot snapshot
// other than the ones in `seen`.
std::optional<std::string> next_new_session(Headless& h, const std::vector<std::string>& seen) {
    // The 20 seconds apply to each event, not to the whole search: an id already in `seen` starts
    // a fresh wait. No result means that one full wait passed without an event.
    for (;;) {
        auto ev = h.wait_event("session-updated", std::chrono::seconds(20));
        if (!ev) return std::nullopt;
        auto id = (*ev)["payload"].is_string() ? (*ev)["payload"].get<std::string>() : std::string();
        if (std::find(seen.begin(), seen.end(), id) == seen.end()) return id;
    }
}

}  // namespace

TEST(CopilotCommands, StartStopAndStatusOfTheCopilotWatcher) {
    TempHome home;
    Headless h(home.path());
    // Compared as text, so a `waiting_for` member left over in the status would also fail the
    // test.
    const std::string idle = R"({"is_running":false,"pending_uploads":0,"processing_uploads":0,"failed_uploads":0})";

    auto no_config = h.request("start_copilot_watcher", ojson{{"projects", ojson::array()}});
    EXPECT_EQ(no_config["error"],
              "Cannot start watcher: directory '' does not exist. Please install GitHub Copilot or configure a valid "
              "directory.");
    // A refused start leaves no trace in the status, and stopping when nothing runs still succeeds
    // with null.
    EXPECT_EQ(dump_compact(ok_value(h.request("get_copilot_watcher_status"))), idle);
    EXPECT_TRUE(ok_value(h.request("stop_copilot_watcher")).is_null());

    // Once the directory exists, the same request gets past the directory check and is refused for
    // the disabled provider instead.
    fs::create_directories(home.path() / ".copilot");
    write_file(home.path() / ".korvel" / "providers" / "github-copilot.json",
               R"({"enabled":false,"homeDirectory":"~/.copilot","projectSelection":"ALL","selectedProjects":[],"lastScanned":null,"syncMode":"Nothing"})");
    EXPECT_EQ(h.request("start_copilot_watcher", ojson{{"projects", ojson::array()}})["error"],
              "Failed to create Copilot watcher: GitHub Copilot provider is not enabled");
    enable_copilot(home.path());
    // Copilot has written nothing yet: the watcher waits for its folder.
    EXPECT_TRUE(ok_value(h.request("start_copilot_watcher", ojson{{"projects", ojson::array()}})).is_null());
    // The start succeeded, yet the status says not running and names the folder it is waiting for.
    auto waiting = ok_value(h.request("get_copilot_watcher_status"));
    EXPECT_EQ(waiting["is_running"], false);
    EXPECT_EQ(waiting["waiting_for"], (home.path() / ".copilot" / "history-session-state").string());

    fs::create_directories(home.path() / ".copilot" / "history-session-state");
    // The first of these starts replaces the waiting watcher, the second the running one. Neither
    // is refused for finding a watcher in place.
    EXPECT_TRUE(ok_value(h.request("start_copilot_watcher", ojson{{"projects", ojson::array()}})).is_null());
    EXPECT_TRUE(ok_value(h.request("start_copilot_watcher", ojson{{"projects", ojson::array({"x"})}})).is_null());
    EXPECT_EQ(ok_value(h.request("get_copilot_watcher_status"))["is_running"], true);
    EXPECT_TRUE(ok_value(h.request("stop_copilot_watcher")).is_null());
    EXPECT_EQ(dump_compact(ok_value(h.request("get_copilot_watcher_status"))), idle);

    // Two replacements (one stop line each) and one stop command (two lines).
    auto logs = ok_value(h.request("get_provider_logs", ojson{{"provider", "github-copilot"}, {"maxLines", nullptr}}));
    int stops = 0;
    // Each comparison adds 0 or 1. The stop sent at the beginning, when nothing ran, contributes
    // nothing to the four.
    for (const auto& e : logs) stops += e["message"] == "🛑 Stopping GitHub Copilot file monitoring";
    EXPECT_EQ(stops, 4);

    // This home has no trusted folders configured, so the session directory itself is listed as
    // the single project.
    auto scan = h.request("scan_projects_command", ojson{{"providerId", "github-copilot"}, {"directory", "~/.copilot"}});
    auto projects = ok_value(scan);
    ASSERT_EQ(projects.size(), 1u) << scan.dump();
    EXPECT_EQ(projects[0]["name"], "copilot-sessions");
}

TEST(CopilotCommands, SessionsFollowedFromStartupBecomeSnapshotsAndSessionRows) {
    TempHome home;
    auto session_dir = home.path() / ".copilot" / "history-session-state";
    fs::create_directories(session_dir);
    fs::create_directories(home.path() / "work" / "app");
    write_file(home.path() / ".copilot" / "config.json", R"({"trusted_folders":["~/work"]})");
    enable_copilot(home.path());
    const std::string work = (home.path() / "work").string();

    // Everything is in place before this line, because the test sends no start request: the
    // watcher has to come up by itself.
    Headless h(home.path());
    ASSERT_TRUE(wait_until([&] { return ok_value(h.request("get_copilot_watcher_status"))["is_running"] == true; }))
        << h.stderr_text();

    auto doc_path = session_dir / "session_20261201.json";
    write_file(doc_path, session_doc(10, 2000, work + "/app/main.c"));
    auto first = next_new_session(h, {});
    ASSERT_TRUE(first) << h.stderr_text();
    auto snapshot = home.korvel() / "providers" / "copilot" / "snapshots" / (*first + ".jsonl");
    // The file may exist before it is complete, so the wait also asks for all ten lines.
    ASSERT_TRUE(wait_until([&] { return fs::exists(snapshot) && read_lines(snapshot).size() == 10; }))
        << *first << "\n" << h.stderr_text();
    for (const auto& line : read_lines(snapshot)) {
        auto v = parse_json_strict(line);
        ASSERT_TRUE(v) << line;
        // The cwd is the trusted folder, not the deeper `app` folder that holds the file named in
        // the arguments.
        EXPECT_EQ((*v)["cwd"], work);
    }

    auto index = parse_json_strict(read_file(home.korvel() / "providers" / "copilot" / "metadata.json"));
    ASSERT_TRUE(index);
    // The index is keyed by the document's file name. The snapshot id and Copilot's own session id
    // are kept apart.
    EXPECT_EQ((*index)["sessions"]["session_20261201.json"]["active_snapshot_id"], *first);
    EXPECT_EQ((*index)["sessions"]["session_20261201.json"]["source_session_id"], "copilot-own-id");

    // Copilot starts the document over: the old snapshot is closed, a new one is a new session.
    write_file(doc_path, session_doc(3, 2000, work + "/app/main.c"));
    auto second = next_new_session(h, {*first});
    ASSERT_TRUE(second) << read_file(home.korvel() / "logs" / "github-copilot.log") << h.stderr_text();
    // Closing leaves the old content alone: the ten lines stay although the document now has three
    // entries.
    EXPECT_EQ(read_lines(snapshot).size(), 10u);

    auto rows_of = [&] {
        return ok_value(h.request("execute_sql",
                                  ojson{{"sql", "SELECT session_id, provider, project_name, file_path FROM agent_sessions "
                                                "ORDER BY file_path"},
                                        {"params", ojson::array()}}));
    };
    // The row is awaited separately from the event, and the query runs again on each try.
    ASSERT_TRUE(wait_until([&] { return rows_of().size() == 2; }))
        << rows_of().dump() << "\n" << read_file(home.korvel() / "logs" / "github-copilot.log") << h.stderr_text();
    for (const auto& row : rows_of()) {
        EXPECT_EQ(row["provider"], "github-copilot");
        EXPECT_EQ(row["project_name"], "work");
        auto id = row["session_id"].get<std::string>();
        // The rows are sorted by path, which contains the id, so either session may come first.
        EXPECT_TRUE(id == *first || id == *second) << id;
        EXPECT_EQ(row["file_path"], (home.korvel() / "providers" / "copilot" / "snapshots" / (id + ".jsonl")).string());
    }
    // Read again, since the earlier copy predates the second snapshot. Snapshots stand in the
    // order they were added.
    index = parse_json_strict(read_file(home.korvel() / "providers" / "copilot" / "metadata.json"));
    ASSERT_TRUE(index);
    const auto& snaps = (*index)["sessions"]["session_20261201.json"]["snapshots"];
    ASSERT_EQ(snaps.size(), 2u);
    EXPECT_EQ(snaps[0]["status"], "closed");
    EXPECT_EQ(snaps[1]["status"], "active");
    EXPECT_EQ(snaps[1]["snapshot_id"], *second);
}
