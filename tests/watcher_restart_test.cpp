// A watcher stopped and started again, or its provider switched off and on
// as the provider page does it: what the tool wrote meanwhile (a session
// that grew, one that is new) is recorded as it is now, and the transcript
// each row names is the new one, without a restart of the program.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <map>

#include "opencode_test_util.hpp"
#include "providers/gemini_code/identity.hpp"
#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;

namespace {

using Texts = std::vector<std::string>;

// Pads to two digits so the text stays a valid ISO time and sorts in message order: stamp(7) gives
// 2025-03-09T10:00:07.000Z. Only indexes up to 59 give a real second.
std::string stamp(std::size_t i) { return "2025-03-09T10:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".000Z"; }

// One digit of `n` completes the last group to twelve characters, so `n` must stay within 0 to 9
// for the id to keep the UUID shape. The same holds for codex_id.
std::string claude_id(int n) { return "5d3c2a10-0000-4000-8000-00000000000" + std::to_string(n); }
std::string codex_id(int n) { return "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5" + std::to_string(n); }

// Builds the whole document from every text, since this format is rewritten rather than appended
// to. Even indexes speak as the user and odd ones as the tool, a rule shared by all the writers
// here.
std::string copilot_doc(int n, const Texts& texts) {
    ojson tl = ojson::array();
    for (std::size_t i = 0; i < texts.size(); ++i)
        tl.push_back({{"type", i % 2 ? "copilot" : "user"}, {"timestamp", stamp(i)}, {"id", "t" + std::to_string(i)},
                      {"text", texts[i]}});
    return ojson{{"sessionId", "sess-" + std::to_string(n)}, {"startTime", stamp(0)}, {"chatMessages", ojson::array()},
                 {"timeline", tl}}
        .dump();
}

std::string gemini_chat(const std::string& hash, int n, const Texts& texts) {
    ojson list = ojson::array();
    for (std::size_t i = 0; i < texts.size(); ++i)
        list.push_back({{"id", "m" + std::to_string(i)}, {"timestamp", stamp(i)}, {"type", i % 2 ? "gemini" : "user"},
                        {"content", texts[i]}});
    // lastUpdated lies one second past the last message and so moves on as the session grows: two
    // texts are stamped :00 and :01, and lastUpdated is :02.
    return ojson{{"sessionId", "session-" + std::to_string(n)}, {"projectHash", hash}, {"startTime", stamp(0)},
                 {"lastUpdated", stamp(texts.size())}, {"messages", list}}
        .dump();
}

// append_file opens a stream, which creates a missing file but not its directories, so those are
// made first.
void append_to(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    append_file(p, text);
}

struct Tool {
    const char* provider;
    const char* stem;  // of its commands: start_<stem>_watcher, ...
    const char* home;  // below the user's home
    // Session `n` as the tool leaves it once it holds `texts`, of which it
    // held the first `had` before: appended to, or rewritten, as the tool does.
    void (*write)(const fs::path& root, const fs::path& work, int n, std::size_t had, const Texts& texts);
};

const Tool kTools[] = {
    {"claude-code", "claude", ".claude",
     [](const fs::path& root, const fs::path& work, int n, std::size_t had, const Texts& texts) {
         std::string lines;
         // Starting at `had` adds only the new lines. With had = 2 and four texts, u2 and u3 are
         // appended, and the ids run on from those already in the file.
         for (std::size_t i = had; i < texts.size(); ++i)
             lines += ojson{{"uuid", "u" + std::to_string(i)}, {"type", i % 2 ? "assistant" : "user"},
                            {"sessionId", claude_id(n)}, {"cwd", work.string()}, {"timestamp", stamp(i)},
                            {"message", {{"role", i % 2 ? "assistant" : "user"}, {"content", texts[i]}}}}
                          .dump() +
                      "\n";
         append_to(root / "projects" / "-work-proj" / (claude_id(n) + ".jsonl"), lines);
     }},
    {"codex", "codex", ".codex",
     [](const fs::path& root, const fs::path& work, int n, std::size_t had, const Texts& texts) {
         std::string lines;
         // The session_meta line heads the file and is written once, when the session is new;
         // growth adds response items only.
         if (had == 0)
             lines += ojson{{"timestamp", stamp(0)}, {"type", "session_meta"},
                            {"payload", {{"id", codex_id(n)}, {"timestamp", stamp(0)}, {"cwd", work.string()},
                                         {"originator", "codex_cli_rs"}}}}
                          .dump() +
                      "\n";
         for (std::size_t i = had; i < texts.size(); ++i)
             lines += ojson{{"timestamp", stamp(i)}, {"type", "response_item"},
                            {"payload", {{"type", "message"}, {"role", i % 2 ? "assistant" : "user"},
                                         {"content", ojson::array({{{"type", "input_text"}, {"text", texts[i]}}})}}}}
                          .dump() +
                      "\n";
         // The name depends on `n` alone, so a later call for the same session finds the same file
         // and appends to it.
         append_to(root / "sessions" / "2025" / "03" / "09" /
                         ("rollout-2025-03-09T11-00-0" + std::to_string(n) + "-" + codex_id(n) + ".jsonl"),
                     lines);
     }},
    {"github-copilot", "copilot", ".copilot",
     [](const fs::path& root, const fs::path&, int n, std::size_t, const Texts& texts) {
         // `had` is left unnamed because the file is replaced by a document that holds old and new
         // texts together.
         write_file(root / "history-session-state" / ("session_" + std::to_string(n) + ".json"), copilot_doc(n, texts));
     }},
    {"gemini-code", "gemini", ".gemini",
     [](const fs::path& root, const fs::path& work, int n, std::size_t, const Texts& texts) {
         // The hash of the working directory serves both as the directory name and as projectHash
         // inside the chat, so the two agree.
         const std::string hash = providers::gemini_code::sha256_hex(work.string());
         write_file(root / "tmp" / hash / "chats" / ("session-" + std::to_string(n) + ".json"),
                    gemini_chat(hash, n, texts));
     }},
    {"opencode", "opencode", ".local/share/opencode",
     [](const fs::path& root, const fs::path& work, int n, std::size_t had, const Texts& texts) {
         OpenCodeTree tree(root / "storage");
         // Both sessions belong to p1, so the project is written by the first call and left alone
         // afterwards.
         if (!fs::exists(tree.root() / "project" / "p1.json")) tree.project("p1", work.string());
         const std::string id = "ses_" + std::to_string(n);
         if (had == 0) tree.session("p1", id);
         for (std::size_t i = had; i < texts.size(); ++i) {
             const std::string msg = "msg_" + std::to_string(n) + "_" + std::to_string(i);
             // Milliseconds, one second apart per message: index 3 gives 1700000003000, which
             // keeps appended messages later than the earlier ones.
             const std::int64_t at = 1700000000000 + static_cast<std::int64_t>(i) * 1000;
             tree.message(id, msg, i % 2 ? "assistant" : "user", {{"created", at}});
             tree.text_part(msg, "prt_" + std::to_string(i), texts[i], at);
         }
     }},
};

struct Row {
    std::string path;
    std::int64_t size = 0;
};

std::map<std::string, Row> rows(Headless& h, const Tool& t) {
    auto a = h.request("execute_sql", {{"sql", "SELECT session_id, file_path, file_size FROM agent_sessions WHERE provider = ?"},
                                       {"params", ojson::array({t.provider})}});
    std::map<std::string, Row> out;
    // A failed query leaves the map empty. The polling caller then sees a wrong session count and
    // tries again instead of throwing.
    if (a.value("ok", false))
        for (const auto& r : a["value"])
            out[r["session_id"].get<std::string>()] = {r["file_path"].get<std::string>(), r["file_size"].get<std::int64_t>()};
    return out;
}

// One row per session, each of the size its file has now, and each text
// found in the file of exactly one row.
bool rows_are_the_files(Headless& h, const Tool& t, std::size_t sessions, const Texts& texts, std::string& seen) {
    auto now = rows(h, t);
    seen.clear();
    // Filled before any check can return, so after a timeout `seen` shows the rows of the last
    // poll.
    for (const auto& [id, r] : now) seen += id + " " + r.path + " " + std::to_string(r.size) + "; ";
    if (now.size() != sessions) return false;
    std::map<std::string, std::string> contents;
    for (const auto& [id, r] : now) {
        std::error_code ec;
        // The error_code overload turns a file that does not exist into a plain false, which the
        // caller's polling may outlast. A size that differs from the row's means the row is older
        // than the file.
        const auto size = fs::file_size(r.path, ec);
        if (ec || static_cast<std::int64_t>(size) != r.size) return false;
        contents[id] = read_file(r.path);
    }
    for (const auto& text : texts) {
        std::size_t holders = 0;
        // The quotes make this match a whole JSON string, so "grown 1" would not be found in
        // "grown 10". It relies on texts that need no JSON escaping. A row whose path leads to a
        // file without the message texts fails here.
        for (const auto& [id, c] : contents) holders += c.find("\"" + text + "\"") != std::string::npos;
        if (holders != 1) return false;
    }
    return true;
}

// A failed request gives a null value. Indexing it with "is_running" yields null, which equals
// neither true nor false, so both kinds of check in the test fail as they should.
ojson status_of(Headless& h, const Tool& t) {
    auto a = h.request(std::string("get_") + t.stem + "_watcher_status");
    return a.value("ok", false) ? a["value"] : ojson();
}

// How the watchers are stopped and started again.
struct Pause {
    const char* name;
    bool switch_off;  // the provider is switched off meanwhile, as the page's toggle does
};

// Loads the saved settings, changes the one field and saves them back, so the home directory and
// project selection survive the toggle. ASSERT_EQ needs a void function and leaves only this one,
// not the calling test.
void set_enabled(Headless& h, const Tool& t, bool enabled) {
    auto cfg = h.request("load_provider_config_command", {{"providerId", t.provider}});
    ASSERT_EQ(cfg["ok"], true) << cfg.dump();
    cfg["value"]["enabled"] = enabled;
    auto saved = h.request("save_provider_config_command", {{"providerId", t.provider}, {"config", cfg["value"]}});
    ASSERT_EQ(saved["ok"], true) << saved.dump();
}

}  // namespace

TEST(WatcherRestart, WhatTheToolWroteWhileTheWatcherWasStoppedIsRecordedWhenItStartsAgain) {
    // `before` must be the beginning of `grown`, because the appending writers skip the first
    // before.size() texts. `fresh` shares no text with `grown`, since each text may be found in
    // one row only.
    const Texts before = {"grown 0", "grown 1"}, grown = {"grown 0", "grown 1", "grown 2", "grown 3"},
                fresh = {"fresh 0", "fresh 1"};
    for (const Pause& pause : {Pause{"stop and start", false}, Pause{"switched off and on", true}}) {
        SCOPED_TRACE(pause.name);
        TempHome home;
        const fs::path work = home.path() / "work" / "proj";
        fs::create_directories(work);
        for (const auto& t : kTools) {
            // Settings and the first session are in place before the program starts, so session 1
            // is there from the outset.
            enable_provider(t.provider, std::string("~/") + t.home);
            t.write(home.path() / t.home, work, 1, 0, before);
        }
        // Declared after `home`, so it is destroyed before the temporary home is. XDG_DATA_HOME
        // names the parent of the opencode directory used in kTools.
        Headless h(home.path(), {{"XDG_DATA_HOME", (home.path() / ".local" / "share").string()}});
        std::string seen;
        // Session 1 must be recorded with its two texts first; otherwise the final check could not
        // tell an updated row from one recorded for the first time.
        for (const auto& t : kTools)
            ASSERT_TRUE(wait_until([&] { return rows_are_the_files(h, t, 1, before, seen); }))
                << t.provider << ": " << seen << h.stderr_text();

        // All watchers are confirmed stopped before the next loop writes anything, so no running
        // watcher can pick up the changes.
        for (const auto& t : kTools) {
            if (pause.switch_off) set_enabled(h, t, false);
            auto stopped = h.request(std::string("stop_") + t.stem + "_watcher");
            ASSERT_EQ(stopped["ok"], true) << t.provider << ": " << stopped.dump();
            ASSERT_EQ(status_of(h, t)["is_running"], false) << t.provider;
        }
        for (const auto& t : kTools) {
            // Session 1 grows from two texts to four, and session 2 appears for the first time,
            // covering both an outdated row and a missing one.
            t.write(home.path() / t.home, work, 1, before.size(), grown);
            t.write(home.path() / t.home, work, 2, 0, fresh);
        }
        for (const auto& t : kTools) {
            // The provider is enabled again before its watcher is started, mirroring the order
            // used when stopping.
            if (pause.switch_off) set_enabled(h, t, true);
            auto started = h.request(std::string("start_") + t.stem + "_watcher", {{"projects", ojson::array()}});
            ASSERT_EQ(started["ok"], true) << t.provider << ": " << started.dump();
        }
        Texts all = grown;
        all.insert(all.end(), fresh.begin(), fresh.end());
        for (const auto& t : kTools) {
            SCOPED_TRACE(t.provider);
            // Two rows must now share out six texts, four in one file and two in the other. EXPECT
            // rather than ASSERT lets the remaining tools be checked after one fails.
            EXPECT_TRUE(wait_until([&] { return rows_are_the_files(h, t, 2, all, seen); })) << seen << h.stderr_text();
            EXPECT_EQ(status_of(h, t)["is_running"], true);
        }
    }
}
