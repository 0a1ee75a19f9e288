#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "providers/gemini_code/identity.hpp"
#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;

namespace {

const fs::path kFixtures = fs::path(KORVEL_SOURCE_DIR) / "tests" / "fixtures" / "gemini";
const std::string kGolden = "session-2025-03-09T10-00-golden";

ojson value_of(const ojson& answer) { return answer.value("ok", false) ? answer["value"] : ojson(); }

}  // namespace

TEST(GeminiEndToEnd, HeadlessStartsTheWatcherRecordsTheSessionAndNamesTheProject) {
    TempHome home;
    const std::string hash = providers::gemini_code::sha256_hex("/home/u/proj");
    fs::path chats = home.path() / ".gemini" / "tmp" / hash / "chats";
    fs::create_directories(chats);
    enable_provider("gemini-code", "~/.gemini");

    Headless h(home.path());
    ASSERT_TRUE(wait_until([&] { return value_of(h.request("get_gemini_watcher_status"))["is_running"] == true; }))
        << h.stderr_text();
    // The line follows the watcher's start and reaches us through a pipe.
    EXPECT_TRUE(wait_until([&] { return h.stderr_text().find("Gemini Code watcher started automatically") != std::string::npos; }));

    write_file(chats / (kGolden + ".json"), read_file(kFixtures / (kGolden + ".json")));
    const fs::path cached = home.korvel() / "cache" / "gemini-code" / (kGolden + ".jsonl");
    ojson row;
    ASSERT_TRUE(wait_until([&] {
        auto rows = value_of(h.request(
            "execute_sql", {{"sql", "SELECT provider, project_name, file_path, file_size, session_start_time, "
                                    "session_end_time, cwd FROM agent_sessions WHERE session_id = ?"},
                            {"params", ojson::array({kGolden})}}));
        if (!rows.is_array() || rows.empty()) return false;
        row = rows[0];
        return true;
    })) << h.stderr_text();
    EXPECT_EQ(row["provider"], "gemini-code");
    EXPECT_EQ(row["project_name"], "proj");
    EXPECT_EQ(row["file_path"], cached.string());
    EXPECT_EQ(row["file_size"], fs::file_size(cached));
    EXPECT_EQ(row["session_start_time"], 1741514400000);
    EXPECT_EQ(row["session_end_time"], 1741514407500);
    EXPECT_EQ(row["cwd"], "/home/u/proj");
    EXPECT_TRUE(h.wait_event("session-updated"));
    EXPECT_EQ(read_file(cached), read_file(kFixtures / (kGolden + ".jsonl")));

    // The project list names the project through the registry the start-up scan wrote.
    auto projects = value_of(h.request("scan_projects_command", {{"providerId", "gemini-code"}, {"directory", "~/.gemini"}}));
    ASSERT_EQ(projects.size(), 1u) << projects.dump();
    EXPECT_EQ(projects[0]["name"], "proj");
    EXPECT_EQ(projects[0]["path"], hash);
    EXPECT_TRUE(fs::exists(home.korvel() / "providers" / "gemini-code-projects.json"));

    // The history scan command finds the same session, selected by its project hash.
    auto found = value_of(h.request("scan_historical_sessions", {{"providerId", "gemini-code"}}));
    ASSERT_EQ(found.size(), 1u) << found.dump();
    EXPECT_EQ(found[0]["session_id"], kGolden);
    EXPECT_EQ(found[0]["project_hash"], hash);
    EXPECT_EQ(found[0]["file_path"], cached.string());

    EXPECT_EQ(value_of(h.request("stop_gemini_watcher")), nullptr);
    EXPECT_EQ(dump_compact(value_of(h.request("get_gemini_watcher_status"))),
              R"({"is_running":false,"pending_uploads":0,"processing_uploads":0,"failed_uploads":0})");
    EXPECT_EQ(value_of(h.request("start_gemini_watcher", {{"projects", ojson::array({hash})}})), nullptr);
    EXPECT_EQ(value_of(h.request("get_gemini_watcher_status"))["is_running"], true);
}
