/*
 * Runs the automatic start of watchers against a temporary home and checks which providers end up
 * running and what was logged. Each test first writes tool folders and provider settings to disk,
 * then calls the start once through the fixture, which hands back the log lines of the commands
 * module. Outcomes are read from two sides: the ids the watcher registry holds, and the text and
 * order of those lines. Settings have to be on disk before the run, since the start is what picks
 * them up.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "commands/watcher_commands.hpp"
#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;

namespace {

// Members are built in declaration order and destroyed in reverse, so the temporary home exists
// before the state and outlives the fixture's hold on it.
struct AutoStart {
    TempHome home;
    std::shared_ptr<commands::AppState> state;

    AutoStart() {
        EXPECT_TRUE(config::ensure_logs_dir());
        logging::init_logging(logging::Console::Stderr);
        state = std::make_shared<commands::AppState>(events::EventBus(1000));
    }
    // Flushes before reading, so lines just logged are in the file. Only lines containing the
    // commands module's name are kept, so a count of the result leaves out what other modules
    // logged.
    std::vector<std::string> run() {
        commands::start_enabled_watchers(*state);
        logging::flush_app_log();
        std::vector<std::string> out;
        for (const auto& l : read_lines(home.korvel() / "logs" / "app.log"))
            if (l.find("korvel_desktop::commands") != std::string::npos) out.push_back(l);
        return out;
    }
    std::vector<std::string> keys() {
        return state->watchers->ids();
    }
};

// Gives the position of the first line containing the text, or the number of lines when none does.
// A result below lines.size() therefore means found: with 2 lines, a missing text gives 2, and 2 <
// 2 fails.
std::size_t index_of(const std::vector<std::string>& lines, const std::string& text) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return i;
    return lines.size();
}

}  // namespace

TEST(StartEnabledWatchers, StartsEveryEnabledProviderInOrder) {
    AutoStart a;
    fs::create_directories(a.home.path() / ".claude" / "projects" / "p");
    fs::create_directories(a.home.path() / ".codex" / "sessions");
    fs::create_directories(a.home.path() / "work" / "beta");
    write_file(a.home.path() / ".codex" / "config.toml",
               "[projects.\"" + (a.home.path() / "work" / "beta").string() + "\"]\n");
    enable_provider("claude-code", "~/.claude");
    enable_provider("codex", "~/.codex");
    KorvelConfig account;
    account.apiKey = "k";
    ASSERT_TRUE(config::save_config(account));
    auto lines = a.run();
    EXPECT_EQ(a.keys(), (std::vector<std::string>{"claude-code", "codex"}));
    std::size_t loaded = index_of(lines, "Configuration loaded and set for upload queue");
    std::size_t claude = index_of(lines, "Claude Code watcher started automatically");
    std::size_t codex = index_of(lines, "Codex watcher started automatically");
    // The three comparisons form a chain. A missing line would get index lines.size(), so the last
    // check also proves that all three lines are present.
    EXPECT_LT(loaded, claude);
    EXPECT_LT(claude, codex);
    EXPECT_LT(codex, lines.size());
    ASSERT_TRUE(a.state->upload_queue->config());
    EXPECT_EQ(a.state->upload_queue->config()->apiKey, "k");
}

TEST(StartEnabledWatchers, EachFailureEndsOnlyItsProvider) {
    AutoStart a;
    // Claude Code with an empty home: refused before the scan.
    enable_provider("claude-code", "");
    // Codex with a selection whose scan fails: the scan still decides.
    fs::create_directories(a.home.path() / ".codex" / "sessions");
    // The table header is never closed, so the file is not valid TOML.
    write_file(a.home.path() / ".codex" / "config.toml", "[projects\n");
    enable_provider("codex", "~/.codex", "SELECTED", {"beta"});
    // Truncated JSON makes loading the account fail; the provider messages expected below show
    // that the start carries on after it.
    write_file(a.home.korvel() / "config.json", "{");
    auto lines = a.run();
    EXPECT_TRUE(a.keys().empty());
    EXPECT_LT(index_of(lines, "Failed to load configuration for upload queue"), lines.size());
    EXPECT_LT(index_of(lines, R"(Cannot start watcher: directory does not exist provider="claude-code" directory="")"),
              lines.size());
    // The expected text stops after the prefix, leaving the parser's own wording unchecked.
    EXPECT_LT(index_of(lines, R"(Failed to scan Codex projects error="Failed to parse Codex config: )"), lines.size());
}

TEST(StartEnabledWatchers, AnEmptySelectionStartsNothingSilentlyAndAllFollowsProjectsToCome) {
    AutoStart a;
    fs::create_directories(a.home.path() / ".claude" / "projects" / "p");
    enable_provider("claude-code", "~/.claude", "all", {});  // a selection of nothing
    fs::create_directories(a.home.path() / ".codex" / "sessions");
    enable_provider("codex", "~/.codex");  // ALL, but config.toml lists no project yet
    auto lines = a.run();
    EXPECT_EQ(a.keys(), std::vector<std::string>{"codex"});
    // The exact count is what proves the silence: a line about Claude Code from this module would
    // make it three.
    EXPECT_EQ(lines.size(), 2u) << "the configuration line and Codex's start";
    EXPECT_LT(index_of(lines, "Codex watcher started automatically"), lines.size());
}

TEST(StartEnabledWatchers, ASelectionIsPassedAsStoredAndAToolFolderNotMadeYetIsWaitedFor) {
    AutoStart a;
    fs::create_directories(a.home.path() / ".claude" / "projects" / "p");
    // Names the scan does not list still reach the watcher.
    enable_provider("claude-code", "~/.claude", "SELECTED", {"not-there", "p"});
    fs::create_directories(a.home.path() / ".codex");  // no sessions directory yet
    write_file(a.home.path() / ".codex" / "config.toml", "[projects.\"/\"]\n[projects.\"" + a.home.path().string() + "\"]\n");
    enable_provider("codex", "~/.codex");
    auto lines = a.run();
    EXPECT_EQ(a.keys(), (std::vector<std::string>{"claude-code", "codex"}));
    // Both the count and the order come from the stored selection, although only p exists on disk.
    EXPECT_TRUE(has_line_starting(log_lines("claude-code"), "INFO 📁 Monitoring 2 Claude Code projects: not-there, p"));
    EXPECT_TRUE(has_line_starting(log_lines("codex"), "INFO 📂 Waiting for " + (a.home.path() / ".codex" / "sessions").string()));
}
