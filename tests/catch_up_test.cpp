#include <gtest/gtest.h>

#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;

namespace {

std::string fixture(const std::string& name, const fs::path& cwd) {
    std::string text = read_file(fs::path(KORVEL_SOURCE_DIR) / "tests" / "fixtures" / "watchers" / name);
    for (std::size_t at; (at = text.find("@CWD@")) != std::string::npos;) text.replace(at, 5, cwd.string());
    return text;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

// A Copilot session document with n timeline entries.
std::string copilot_doc(std::size_t n) {
    ojson tl = ojson::array();
    for (std::size_t i = 0; i < n; ++i)
        tl.push_back({{"type", "copilot"}, {"timestamp", "2026-12-01T09:15:0" + std::to_string(i) + "Z"},
                      {"id", "t" + std::to_string(i)}, {"text", "hello"}});
    return ojson{{"sessionId", "sess-1"}, {"startTime", "2026-12-01T09:15:00Z"}, {"chatMessages", ojson::array()},
                 {"timeline", tl}}
        .dump();
}

// provider -> session id -> {file_size, uploaded_at}
std::map<std::string, ojson> rows(Headless& h, const std::string& provider) {
    auto answer = h.request("execute_sql", ojson{{"sql", "SELECT session_id, file_size, uploaded_at FROM agent_sessions "
                                                         "WHERE provider = ?"},
                                                 {"params", ojson::array({provider})}});
    std::map<std::string, ojson> out;
    if (answer.value("ok", false))
        for (auto& r : answer["value"]) out[r["session_id"].get<std::string>()] = r;
    return out;
}

std::int64_t size_of(const fs::path& p) { return static_cast<std::int64_t>(fs::file_size(p)); }

}  // namespace

TEST(CatchUp, FilesWrittenWhileStoppedAreRecordedAfterRestartAndUnchangedOnesAreLeftAlone) {
    TempHome home;
    fs::path alpha = home.path() / "work" / "alpha", beta = home.path() / "work" / "beta";
    fs::create_directories(alpha);
    fs::create_directories(beta);
    fs::path project = home.path() / ".claude" / "projects" / "-work-alpha";
    const std::string grown_id = "5d3c2a10-0000-4000-8000-000000000001", kept_id = "5d3c2a10-0000-4000-8000-000000000002",
                      new_id = "5d3c2a10-0000-4000-8000-000000000003";
    std::string claude_text = fixture("claude/session.jsonl", alpha);
    write_file(project / (grown_id + ".jsonl"), first_line(claude_text));
    write_file(project / (kept_id + ".jsonl"), claude_text);
    fs::path day = home.path() / ".codex" / "sessions" / "2025" / "03" / "09";
    fs::create_directories(day);
    fs::path copilot_dir = home.path() / ".copilot" / "history-session-state";
    write_file(copilot_dir / "session_abc.json", copilot_doc(2));
    enable_provider("claude-code", "~/.claude");
    enable_provider("codex", "~/.codex");
    enable_provider("github-copilot", "~/.copilot");

    std::map<std::string, ojson> claude, copilot;
    {
        // Files that were there before the first start are recorded too.
        Headless h(home.path());
        ASSERT_TRUE(wait_until([&] {
            claude = rows(h, "claude-code");
            copilot = rows(h, "github-copilot");
            return claude.size() == 2 && copilot.size() == 1;
        })) << h.stderr_text();
        EXPECT_EQ(claude[grown_id]["file_size"], size_of(project / (grown_id + ".jsonl")));
        h.close_stdin();
        ASSERT_EQ(h.wait_exit(), 0) << h.stderr_text();
    }
    const std::string snapshot_id = copilot.begin()->first;
    const auto copilot_size = copilot.begin()->second["file_size"].get<std::int64_t>();

    // While stopped: one session grows, one is new, and one of each other
    // provider changes or appears.
    append_file(project / (grown_id + ".jsonl"), claude_text.substr(first_line(claude_text).size()));
    write_file(project / (new_id + ".jsonl"), claude_text);
    const std::string codex_id = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
    fs::path rollout = day / ("rollout-2025-03-09T11-00-00-" + codex_id + ".jsonl");
    write_file(rollout, fixture("codex/rollout.jsonl", beta));
    write_file(copilot_dir / "session_abc.json", copilot_doc(5));

    Headless h(home.path());
    std::map<std::string, ojson> codex;
    ASSERT_TRUE(wait_until([&] {
        claude = rows(h, "claude-code");
        codex = rows(h, "codex");
        copilot = rows(h, "github-copilot");
        return claude.size() == 3 && claude[grown_id]["file_size"] == size_of(project / (grown_id + ".jsonl")) &&
               codex.count(codex_id) && copilot.count(snapshot_id) &&
               copilot[snapshot_id]["file_size"].get<std::int64_t>() > copilot_size;
    })) << h.stderr_text();
    EXPECT_EQ(claude[new_id]["file_size"], size_of(project / (new_id + ".jsonl")));
    EXPECT_EQ(codex[codex_id]["file_size"], size_of(rollout));
    EXPECT_EQ(copilot.size(), 1u);

    // The unchanged session was not written again.
    auto logs = read_lines(home.korvel() / "logs" / "claude-code.log");
    std::size_t updates_of_kept = 0;
    for (const auto& l : logs)
        if (ojson::parse(l)["message"] == "Session " + kept_id + " already exists, updating instead") ++updates_of_kept;
    EXPECT_EQ(updates_of_kept, 0u);
}
