// A transcript that cannot be written (here: a folder where its cache file
// goes; a full disk fails the same way at every try) is said once per
// session and size, whatever tries it again: the watcher, and the catch-up
// pass of every watcher start. Another size is said again.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>

#include "opencode_test_util.hpp"
#include "providers/gemini_code/identity.hpp"
#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;

namespace {

const std::string kGolden = "session-2025-03-09T10-00-golden";

std::size_t lines_with(const std::string& provider, const std::string& level, const std::string& part) {
    auto lines = log_lines(provider);
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.rfind(level + " ", 0) == 0 && l.find(part) != std::string::npos;
    }));
}

}  // namespace

TEST(CacheWriteFailure, IsSaidOncePerSessionAndSizeWhateverTriesItAgain) {
    TempHome home;
    const fs::path work = home.path() / "work" / "app";
    fs::create_directories(work);
    const std::string hash = providers::gemini_code::sha256_hex(work.string());
    const fs::path chats = home.path() / ".gemini" / "tmp" / hash / "chats";
    const fs::path chat = chats / (kGolden + ".json");
    write_file(chat, read_file(fs::path(KORVEL_SOURCE_DIR) / "tests" / "fixtures" / "gemini" / (kGolden + ".json")));
    OpenCodeTree tree(home.path() / ".local" / "share" / "opencode" / "storage");
    tree.project("p1", work.string());
    tree.session("p1", "ses_stuck");
    tree.message("ses_stuck", "msg_1", "user", {{"created", 1700000001000}});
    tree.text_part("msg_1", "prt_1", "hello", 1700000001000);
    // Where each transcript goes, a folder: every write of it fails.
    fs::create_directories(home.korvel() / "cache" / "gemini-code" / (kGolden + ".jsonl") / "in-the-way");
    fs::create_directories(home.korvel() / "cache" / "opencode" / "ses_stuck.jsonl" / "in-the-way");
    enable_provider("gemini-code", "~/.gemini");
    enable_provider("opencode", "~/.local/share/opencode");

    struct Provider {
        const char* id;
        const char* stem;
        std::string failure;  // a part of its failure line
    };
    const Provider providers[] = {{"gemini-code", "gemini", "Failed to convert Gemini JSON to JSONL"},
                                  {"opencode", "opencode", "Failed to aggregate session ses_stuck"}};
    Headless h(home.path(), {{"XDG_DATA_HOME", (home.path() / ".local" / "share").string()}});
    for (const auto& p : providers)
        ASSERT_TRUE(wait_until([&] { return lines_with(p.id, "ERROR", p.failure) > 0; })) << p.id << h.stderr_text();

    // Each start of a watcher tries every session again, in its catch-up pass.
    auto restart = [&](const Provider& p) {
        const std::size_t before = lines_with(p.id, "INFO", "🔄 Watcher started: the catch-up");
        ASSERT_EQ(h.request(std::string("stop_") + p.stem + "_watcher")["ok"], true);
        auto started = h.request(std::string("start_") + p.stem + "_watcher",
                                 {{"projects", ojson::array({p.stem == std::string("gemini") ? hash : "p1"})}});
        ASSERT_EQ(started["ok"], true) << started.dump();
        ASSERT_TRUE(wait_until([&] { return lines_with(p.id, "INFO", "🔄 Watcher started: the catch-up") > before; }))
            << h.stderr_text();
    };
    for (int round = 1; round <= 3; ++round)
        for (const auto& p : providers) {
            SCOPED_TRACE(std::string(p.id) + ", start " + std::to_string(round));
            restart(p);
        }
    for (const auto& p : providers) {
        SCOPED_TRACE(p.id);
        EXPECT_EQ(lines_with(p.id, "ERROR", p.failure), 1u) << ::testing::PrintToString(log_lines(p.id));
    }

    // Another size of the chat is said again, once.
    append_file(chat, "\n");
    restart(providers[0]);
    restart(providers[0]);
    EXPECT_EQ(lines_with("gemini-code", "ERROR", providers[0].failure), 2u)
        << ::testing::PrintToString(log_lines("gemini-code"));
}
