// A failed write of a settings or log file says which file.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "commands/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "logging.hpp"
#include "settings.hpp"
#include "test_support.hpp"
#include "util/file_io.hpp"
#include "util/timestamp.hpp"

using namespace korvel;
using namespace korvel::test;

// Runs a table of failures: each case first sets up its obstacle, then acts, and the whole error
// text must equal verb, path and cause.
TEST(FileErrors, NameThePathTheyFailedOn) {
    struct Case {
        const char* what;
        // Puts an obstacle in place; returns the path the error must name.
        std::function<fs::path(const fs::path& korvel)> block;
        std::function<Status()> act;
        const char* cause;
    };
    // Puts a non-empty directory where a file is expected. create_directories makes the parents
    // too, so a path below `providers` needs no preparation.
    auto dir_at = [](const fs::path& p) {
        fs::create_directories(p / "inside");
        return p;
    };
    const Case cases[] = {
        {"account settings over a directory", [&](const fs::path& k) { return dir_at(k / "config.json"); },
         [] { return config::save_config(KorvelConfig{}); }, "Is a directory (os error 21)"},
        {"AI keys over a directory", [&](const fs::path& k) { return dir_at(k / "ai-keys.json"); },
         [] { return config::save_ai_keys(AiKeys{}); }, "Is a directory (os error 21)"},
        {"provider settings in a providers folder that is a file",
         [](const fs::path& k) {
             // With a plain file as its parent, the settings path cannot be reached. The error
             // must still name the full path of codex.json, not the parent that is in the way.
             write_file(k / "providers", "not a folder");
             return k / "providers" / "codex.json";
         },
         [] { return config::save_provider_config("codex", ProviderConfig{}); }, "Not a directory (os error 20)"},
        {"deleting provider settings that are a directory",
         [&](const fs::path& k) { return dir_at(k / "providers" / "codex.json"); },
         [] { return config::delete_provider_config("codex"); }, "Is a directory (os error 21)"},
        {"a provider log that is a directory", [&](const fs::path& k) { return dir_at(k / "logs" / "codex.log"); },
         [] { return logging::log_provider_event("codex", "INFO", "hello"); }, "Is a directory (os error 21)"},
        {"an atomic write into a missing folder",
         [](const fs::path& k) { return k / "missing" / "file.json"; },
         [] {
             // The action gets no argument, so it finds the folder again through Paths; the result
             // has to match the path that the obstacle step returned.
             auto k = Paths::current().korvel_dir();
             return file_io::write_file_atomic(*k / "missing" / "file.json", "{}");
         },
         "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        // A new home for each case keeps one obstacle from affecting the next, and it must exist
        // before the action looks up its paths.
        TempHome home;
        fs::create_directories(home.korvel() / "logs");
        fs::path named = c.block(home.korvel());
        auto s = c.act();
        ASSERT_FALSE(s) << c.what;
        // The verb hangs on the case's label: rfind at position 0 is a prefix test, so only labels
        // that start with "deleting" expect "Failed to delete". Rewording a label can change the
        // expected message.
        const std::string verb = std::string(c.what).rfind("deleting", 0) == 0 ? "Failed to delete " : "Failed to write ";
        EXPECT_EQ(s.error(), verb + named.string() + ": " + c.cause) << c.what;
    }
}

TEST(FileErrors, TheActivityLogNamesItsFile) {
    TempHome home;
    auto state = std::make_shared<commands::AppState>(events::EventBus(16));
    commands::Dispatcher d{state, nullptr};
    // The log's name comes from the current UTC date, so the obstacle has to carry today's name.
    fs::path day = home.korvel() / "logs" / (format_utc_date(now_utc()) + ".jsonl");
    fs::create_directories(day / "inside");
    const auto* e = commands::Dispatcher::find("add_activity_log_command");
    auto r = d.run(*e, ojson::parse(R"({"entry":{"timestamp":"t","type":"x","provider":"codex","message":"m"}})"));
    // Shut down before the assertions, because a failing ASSERT returns from the test at once and
    // would skip it.
    state->runtime->shutdown();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to write " + day.string() + ": Is a directory (os error 21)");
}
