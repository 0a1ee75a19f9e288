// A flood of session files, copied in with `cp -r` as a tree made inside the
// watched folder, past what the watcher's change queue holds: the changes
// dropped are found again by a catch-up pass, so every session is recorded
// while the program runs, and one WARN says what happened.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;

namespace {

std::string session_line(const std::string& id, const fs::path& cwd) {
    return R"({"type":"user","sessionId":")" + id + R"(","cwd":")" + cwd.string() +
           R"(","timestamp":"2025-03-09T10:00:00.000Z","message":{"role":"user","content":"hello"}})" + "\n";
}

std::size_t recorded(Headless& h) {
    auto a = h.request("execute_sql", {{"sql", "SELECT COUNT(*) AS n FROM agent_sessions WHERE provider = 'claude-code'"},
                                       {"params", ojson::array()}});
    return a.value("ok", false) ? a["value"][0]["n"].get<std::size_t>() : 0;
}

}  // namespace

TEST(ChangeFlood, SessionsCopiedInPastTheChangeQueueAreAllRecordedWhileRunning) {
    TempHome home;
    const fs::path work = home.path() / "work" / "proj";
    const fs::path projects = home.path() / ".claude" / "projects";
    fs::create_directories(work);
    fs::create_directories(projects);
    enable_provider("claude-code", "~/.claude");

    // Made beside the watched folder, copied in below.
    constexpr int kProjects = 3, kPerProject = 1000;
    const fs::path staging = home.path() / "staging";
    std::string sources;
    for (int p = 0; p < kProjects; ++p) {
        const fs::path dir = staging / ("-work-proj-" + std::to_string(p));
        sources += " '" + dir.string() + "'";
        for (int i = 0; i < kPerProject; ++i) {
            char id[40];
            std::snprintf(id, sizeof id, "5d3c2a10-0000-4000-8000-%012d", p * kPerProject + i);
            write_file(dir / (std::string(id) + ".jsonl"), session_line(id, work));
        }
    }

    // A queue of 64 changes stands for the real one's 65,536: the same
    // overflow with a flood that a test can make.
    Headless h(home.path(), {{"KORVEL_TEST_CHANGE_QUEUE_CAPACITY", "64"}});
    ASSERT_TRUE(wait_until([&] { return h.request("get_claude_watcher_status")["value"]["is_running"] == true; }))
        << h.stderr_text();
    ASSERT_EQ(std::system(("cp -r" + sources + " '" + projects.string() + "/'").c_str()), 0);

    std::size_t n = 0;
    EXPECT_TRUE(wait_until([&] { return (n = recorded(h)) == kProjects * kPerProject; }, std::chrono::seconds(120)))
        << n << " of " << kProjects * kPerProject << " recorded\n" << h.stderr_text();

    const auto lines = log_lines("claude-code");
    EXPECT_TRUE(has_line_starting(lines, "WARN ⚠ File changes were dropped (change queue full: changes dropped); the "
                                         "catch-up looked through the watched folders again: "));
    for (const auto& l : lines) EXPECT_EQ(l.find("ERROR"), std::string::npos) << l;
}
