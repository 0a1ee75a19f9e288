// A tool installed after Korvel: its provider is enabled while the tool's
// whole home folder (~/.claude, ~/.codex, ~/.copilot, ~/.gemini,
// ~/.local/share/opencode) does not exist. The watcher waits for it from the
// nearest folder that exists, says so (its status's "waiting_for", one INFO
// line), and records what the tool writes once it makes the folder, also
// what it wrote before the watch reached the new folder.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "opencode_test_util.hpp"
#include "providers/gemini_code/identity.hpp"
#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;

namespace {

std::string copilot_doc() {
    ojson tl = ojson::array();
    for (int i = 0; i < 2; ++i)
        tl.push_back({{"type", "copilot"}, {"timestamp", "2026-12-01T09:15:0" + std::to_string(i) + "Z"},
                      {"id", "t" + std::to_string(i)}, {"text", "hello"}});
    return ojson{{"sessionId", "sess-1"}, {"startTime", "2026-12-01T09:15:00Z"}, {"chatMessages", ojson::array()},
                 {"timeline", tl}}
        .dump();
}

std::string gemini_chat(const std::string& hash) {
    ojson msg = {{"id", "m"}, {"timestamp", "2025-03-09T10:00:00.000Z"}, {"type", "user"}, {"content", "hello"}};
    return ojson{{"sessionId", "s"}, {"projectHash", hash}, {"startTime", "2025-03-09T10:00:00.000Z"},
                 {"lastUpdated", "2025-03-09T10:00:01.000Z"}, {"messages", ojson::array({msg})}}
        .dump();
}

struct Tool {
    const char* provider;
    const char* stem;  // of its commands: start_<stem>_watcher, ...
    const char* home;  // below the user's home, as the settings name it after "~/"
    // Writes one session as the tool does, folders included, with `root`
    // standing for the tool's home.
    void (*write_session)(const fs::path& root, const fs::path& work);
};

const Tool kTools[] = {
    {"claude-code", "claude", ".claude",
     [](const fs::path& root, const fs::path& work) {
         write_file(root / "projects" / "-work-proj" / "5d3c2a10-0000-4000-8000-000000000001.jsonl",
                    fixture("claude/session.jsonl", work));
     }},
    {"codex", "codex", ".codex",
     [](const fs::path& root, const fs::path& work) {
         write_file(root / "sessions" / "2025" / "03" / "09" /
                        "rollout-2025-03-09T11-00-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl",
                    fixture("codex/rollout.jsonl", work));
     }},
    {"github-copilot", "copilot", ".copilot",
     [](const fs::path& root, const fs::path&) {
         write_file(root / "history-session-state" / "session_abc.json", copilot_doc());
     }},
    {"gemini-code", "gemini", ".gemini",
     [](const fs::path& root, const fs::path& work) {
         const std::string hash = providers::gemini_code::sha256_hex(work.string());
         write_file(root / "tmp" / hash / "chats" / "session-later.json", gemini_chat(hash));
     }},
    {"opencode", "opencode", ".local/share/opencode",
     [](const fs::path& root, const fs::path& work) {
         OpenCodeTree tree(root / "storage");
         tree.project("p1", work.string());
         tree.session("p1", "ses_later");
         tree.message("ses_later", "msg_1", "user", {{"created", 1700000000000}});
         tree.text_part("msg_1", "prt_1", "hello", 1700000000000);
     }},
};

ojson status_of(Headless& h, const Tool& t) {
    auto a = h.request(std::string("get_") + t.stem + "_watcher_status");
    return a.value("ok", false) ? a["value"] : ojson();
}

std::size_t recorded(Headless& h, const Tool& t) {
    auto a = h.request("execute_sql", {{"sql", "SELECT COUNT(*) AS n FROM agent_sessions WHERE provider = ?"},
                                       {"params", ojson::array({t.provider})}});
    return a.value("ok", false) ? a["value"][0]["n"].get<std::size_t>() : 0;
}

std::string waiting_line(const fs::path& folder) {
    return "INFO 📂 Waiting for " + folder.string() + " to be created; recording starts when it is";
}

// Each tool's status names its home and its log says so once; then, once
// `install` made the home, each records its session and runs.
void expect_waiting_then_recorded(Headless& h, const fs::path& home, const std::function<void(const Tool&)>& install) {
    for (const auto& t : kTools) {
        SCOPED_TRACE(t.provider);
        ojson s = status_of(h, t);
        EXPECT_EQ(s["is_running"], false) << s.dump();
        EXPECT_EQ(s.value("waiting_for", ""), (home / t.home).string()) << s.dump();
        EXPECT_EQ(count_lines(log_lines(t.provider), waiting_line(home / t.home)), 1u);
    }
    for (const auto& t : kTools) install(t);
    for (const auto& t : kTools) {
        SCOPED_TRACE(t.provider);
        EXPECT_TRUE(wait_until([&] { return recorded(h, t) == 1; })) << h.stderr_text();
        EXPECT_TRUE(wait_until([&] { return status_of(h, t)["is_running"] == true; })) << status_of(h, t).dump();
        EXPECT_FALSE(status_of(h, t).contains("waiting_for"));
    }
}

}  // namespace

// At start, with every tool's home absent: each is made with `mkdir -p` of
// its whole tree and a session written into it right away.
TEST(ToolInstalledLater, EachWatcherWaitsForItsHomeFromTheStartAndRecordsOnceTheToolMakesIt) {
    TempHome home;
    const fs::path work = home.path() / "work" / "proj";
    fs::create_directories(work);
    for (const auto& t : kTools) enable_provider(t.provider, std::string("~/") + t.home);

    Headless h(home.path());
    for (const auto& t : kTools)
        ASSERT_TRUE(wait_until([&] { return status_of(h, t).contains("waiting_for"); }))
            << t.provider << ": " << status_of(h, t).dump() << h.stderr_text();
    EXPECT_EQ(h.stderr_text().find("does not exist"), std::string::npos) << h.stderr_text();
    expect_waiting_then_recorded(h, home.path(), [&](const Tool& t) { t.write_session(home.path() / t.home, work); });
}

// Started by command once enabled, the tool's home absent; the tool then
// makes its home with its session already in it, in one step (a tree
// renamed into place): everything was there before the watch could reach it.
TEST(ToolInstalledLater, AWatcherStartedByCommandWaitsTooAndFindsWhatTheToolWroteAtOnce) {
    TempHome home;
    const fs::path work = home.path() / "work" / "proj";
    fs::create_directories(work);
    Headless h(home.path());
    ASSERT_EQ(h.request("load_config_command")["ok"], true) << h.stderr_text();
    for (const auto& t : kTools) {
        enable_provider(t.provider, std::string("~/") + t.home);
        auto started = h.request(std::string("start_") + t.stem + "_watcher", {{"projects", ojson::array()}});
        ASSERT_EQ(started["ok"], true) << t.provider << ": " << started.dump();
    }
    const fs::path staging = home.path() / "staging";
    expect_waiting_then_recorded(h, home.path(), [&](const Tool& t) {
        const fs::path made = staging / t.provider;
        t.write_session(made, work);
        fs::create_directories((home.path() / t.home).parent_path());
        fs::rename(made, home.path() / t.home);
    });
}

// A selection waits as "ALL" does: a selected Claude Code project the tool
// has not made yet, or the tool's whole home, is named in the status and
// recorded from the moment it is there; at start-up and when started by
// command alike. Meanwhile a selected project that is there is recorded,
// and the status says it runs.
TEST(ToolInstalledLater, ASelectedProjectOrHomeNotMadeYetIsWaitedForAndRecordedOnceItIs) {
    const Tool& claude = kTools[0];
    struct Case {
        const char* name;
        bool home_there;  // only the project is missing
        bool by_command;
        bool other_selected = false;  // a second selected project, there
    };
    for (const Case& c : {Case{"project absent, start-up", true, false}, Case{"project absent, command", true, true},
                          Case{"home absent, start-up", false, false}, Case{"home absent, command", false, true},
                          Case{"one of two absent, start-up", true, false, true},
                          Case{"one of two absent, command", true, true, true}}) {
        SCOPED_TRACE(c.name);
        TempHome home;
        const fs::path work = home.path() / "work" / "proj";
        fs::create_directories(work);
        const fs::path root = home.path() / claude.home;
        if (c.home_there) fs::create_directories(root / "projects" / "-work-other");
        std::vector<std::string> selected = {"-work-proj"};
        if (c.other_selected) selected.push_back("-work-other");
        auto enable = [&] { enable_provider(claude.provider, "~/.claude", "SELECTED", selected); };
        const fs::path awaited = c.home_there ? root / "projects" / "-work-proj" : root;

        if (!c.by_command) enable();
        Headless h(home.path());
        if (c.by_command) {
            ASSERT_EQ(h.request("load_config_command")["ok"], true) << h.stderr_text();
            enable();
            ojson list = ojson::array();
            for (const auto& p : selected) list.push_back(p);
            auto started = h.request("start_claude_watcher", {{"projects", list}});
            ASSERT_EQ(started["ok"], true) << started.dump();
        }
        ASSERT_TRUE(wait_until([&] { return status_of(h, claude).contains("waiting_for"); }))
            << status_of(h, claude).dump() << h.stderr_text();
        ojson s = status_of(h, claude);
        EXPECT_EQ(s["is_running"], c.other_selected) << s.dump();
        EXPECT_EQ(s.value("waiting_for", ""), awaited.string()) << s.dump();
        EXPECT_GE(count_lines(log_lines(claude.provider), waiting_line(awaited)), 1u);

        claude.write_session(root, work);
        EXPECT_TRUE(wait_until([&] { return recorded(h, claude) == 1; })) << h.stderr_text();
        EXPECT_TRUE(wait_until([&] { return status_of(h, claude)["is_running"] == true; })) << status_of(h, claude).dump();
        EXPECT_FALSE(status_of(h, claude).contains("waiting_for"));
    }
}
