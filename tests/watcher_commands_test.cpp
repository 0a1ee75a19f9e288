/*
 * Runs the watcher and setup commands by name through the dispatcher and checks their replies,
 * their exact error texts and what they leave behind. Each test makes a temporary home first, then
 * a Commands whose single AppState lives through all its calls, so a watcher started by one
 * command is there for later status and stop commands. Settings are saved between calls to steer
 * the next start. Log lines and the state's watcher ids show effects that the replies do not.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "commands/watcher_commands.hpp"
#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;

namespace {

// `state` must stay declared before `dispatcher`, whose initializer reads it. Tests look into the
// same state that the commands change.
struct Commands {
    std::shared_ptr<commands::AppState> state = std::make_shared<commands::AppState>(events::EventBus(1000));
    commands::Dispatcher dispatcher{state, nullptr};

    Result<ojson> run(const std::string& name, ojson args = ojson::object()) {
        const auto* entry = commands::Dispatcher::find(name);
        // A misspelled command name also yields a failed result, so a test that expects a refusal
        // should compare the error text as well.
        if (!entry) return err("no such command");
        return dispatcher.run(*entry, args);
    }
    // With no argument this sends an empty list, which differs from leaving the key out: a start
    // command without the key fails.
    ojson projects(std::vector<std::string> v = {}) {
        ojson a = ojson::object();
        a["projects"] = v;
        return a;
    }
    std::size_t watchers() {
        return state->watchers->ids().size();
    }
};

// Compared as text with dump_compact(), so the order of the keys matters as well as their values.
const char* kIdle = R"({"is_running":false,"pending_uploads":0,"processing_uploads":0,"failed_uploads":0})";

}  // namespace

TEST(WatcherCommands, StartRejectsAMissingHomeOrAFailedConstruction) {
    TempHome home;
    Commands c;
    auto r = c.run("start_claude_watcher", c.projects());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Cannot start watcher: directory '' does not exist. Please install Claude Code or configure a valid directory.");
    EXPECT_FALSE(c.state->upload_queue->config()) << "the account configuration is not handed over";

    ProviderConfig cfg;
    // A relative name that does not exist is refused by the directory check, before construction
    // is tried; the error therefore lacks the "Failed to create" prefix seen further down.
    cfg.homeDirectory = "codex-home";
    ASSERT_TRUE(config::save_provider_config("codex", cfg));
    r = c.run("start_codex_watcher", c.projects({"x"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cannot start watcher: directory 'codex-home' does not exist. Please install OpenAI Codex or configure a valid directory.");

    // A missing home that names a place is the watcher's to wait for
    // (tool_installed_later_test); here the construction refuses.
    cfg.homeDirectory = "~/.codex";
    ASSERT_TRUE(config::save_provider_config("codex", cfg));
    r = c.run("start_codex_watcher", c.projects());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to create Codex watcher: Codex provider is not enabled");
    // The account is handed over after the directory check and before construction, so the queue
    // has none after the first refusal but has one after this one.
    EXPECT_TRUE(c.state->upload_queue->config()) << "the account configuration reached the queue anyway";

    fs::create_directories(home.path() / ".claude" / "projects");
    // SELECTED mode names project "a", but the projects folder just made is empty, so nothing is
    // left to watch.
    enable_provider("claude-code", "~/.claude", "SELECTED", {"a"});
    r = c.run("start_claude_watcher", c.projects());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to create Claude watcher: No valid projects selected for watching");
    EXPECT_EQ(c.watchers(), 0u);

    r = c.run("start_claude_watcher", ojson::object());
    EXPECT_FALSE(r) << "the projects argument is required";
}

TEST(WatcherCommands, StartReplacesStopRemovesAndStatusReportsTheFlag) {
    TempHome home;
    fs::create_directories(home.path() / ".claude" / "projects" / "p");
    fs::create_directories(home.path() / ".codex" / "sessions");
    enable_provider("claude-code", "~/.claude");
    enable_provider("codex", "~/.codex");
    Commands c;

    auto status = c.run("get_claude_watcher_status");
    ASSERT_TRUE(status);
    EXPECT_EQ(dump_compact(*status), kIdle);

    ASSERT_TRUE(c.run("start_claude_watcher", c.projects()));
    // The second start replaces the first watcher instead of adding one: three successful starts
    // leave two ids, one for each provider.
    ASSERT_TRUE(c.run("start_claude_watcher", c.projects()));
    ASSERT_TRUE(c.run("start_codex_watcher", c.projects()));
    EXPECT_EQ(c.watchers(), 2u);
    EXPECT_EQ(count_lines(log_lines("claude-code"), "INFO 🛑 Stopping Claude Code file monitoring"), 1u)
        << "the replaced watcher stops once";

    auto claude = c.run("get_claude_watcher_status");
    auto codex = c.run("get_codex_watcher_status");
    ASSERT_TRUE(claude && codex);
    EXPECT_EQ((*claude)["is_running"], true);
    EXPECT_EQ(dump_compact(*claude), dump_compact(*codex)) << "both report the same queue counts";

    auto stopped = c.run("stop_claude_watcher");
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->is_null());
    // The count goes from 1 to 3: replacing a watcher logged this line once, while the stop
    // command adds it twice.
    EXPECT_EQ(count_lines(log_lines("claude-code"), "INFO 🛑 Stopping Claude Code file monitoring"), 3u);
    // Reads as idle although the Codex watcher still runs, so is_running belongs to the provider
    // asked about.
    EXPECT_EQ(dump_compact(*c.run("get_claude_watcher_status")), kIdle);
    ASSERT_TRUE(c.run("stop_claude_watcher")) << "stopping nothing is fine";
    // The second stop succeeds without logging anything more, and the Codex watcher is left alone.
    EXPECT_EQ(count_lines(log_lines("claude-code"), "INFO 🛑 Stopping Claude Code file monitoring"), 3u);
    EXPECT_EQ(c.watchers(), 1u);
}

TEST(WatcherCommands, ARestartThatFailsKeepsTheRunningWatcher) {
    TempHome home;
    fs::create_directories(home.path() / ".codex" / "sessions");
    enable_provider("codex", "~/.codex");
    Commands c;
    ASSERT_TRUE(c.run("start_codex_watcher", c.projects()));
    // Settings that no longer enable the provider refuse the new watcher.
    ProviderConfig off;
    off.homeDirectory = "~/.codex";
    ASSERT_TRUE(config::save_provider_config("codex", off));
    // The new watcher has to be constructed before the old one is taken down; in the other order
    // this failure would leave Codex unwatched.
    auto r = c.run("start_codex_watcher", c.projects());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to create Codex watcher: Codex provider is not enabled");
    EXPECT_EQ((*c.run("get_codex_watcher_status"))["is_running"], true);
}

TEST(SetupCommands, SetupInstructionsAreServedByExactName) {
    TempHome home;
    Commands c;
    const std::vector<std::pair<std::string, std::string>> titles = {
        {"claude-code.md", "# Claude Code Setup\n"},   {"codex.md", "# OpenAI Codex Setup\n"},
        {"github-copilot.md", "# GitHub Copilot Setup\n"}, {"opencode.md", "# OpenCode Setup\n"},
        {"gemini-code.md", "# Gemini Code Setup\n"},
    };
    // Checking the title catches two documents swapped under each other's names. The text must
    // also end in exactly one newline.
    for (const auto& [name, title] : titles) {
        auto r = c.run("load_setup_instructions_command", {{"fileName", name}});
        ASSERT_TRUE(r) << name;
        std::string text = r->get<std::string>();
        EXPECT_TRUE(text.starts_with(title)) << name;
        EXPECT_TRUE(text.ends_with("\n") && !text.ends_with("\n\n")) << name;
        EXPECT_NE(text.find("Korvel"), std::string::npos) << name;
    }
    // Wrong case, a missing extension, a leading folder and a trailing space are each refused: the
    // name is neither normalised nor trimmed, and the error repeats it as given.
    for (const char* bad : {"Codex.md", "codex", "docs/codex.md", "codex.md "}) {
        auto r = c.run("load_setup_instructions_command", {{"fileName", bad}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::string("Unknown setup instructions file: ") + bad);
    }
}

TEST(SetupCommands, CheckDirectoryExistsAndScanProjects) {
    TempHome home;
    Commands c;
    write_file(home.path() / "file.txt", "x");
    // The link itself exists but its target does not; the command follows links, so the answer is
    // false.
    fs::create_symlink(home.path() / "missing", home.path() / "dangling");
    // A plain file counts as existing despite the command's name. "~nobody" is not taken as the
    // home followed by more text.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"~", true}, {"~/file.txt", true}, {"", false}, {"~/missing", false}, {"~/dangling", false}, {"~nobody", false}};
    for (const auto& [path, expected] : cases) {
        auto r = c.run("check_directory_exists", {{"path", path}});
        // A path that is not there is a successful reply holding false, not an error.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->get<bool>(), expected) << path;
    }

    // The home directory exists, so the refusal comes from the provider id alone.
    auto r = c.run("scan_projects_command", {{"providerId", "cursor"}, {"directory", "~"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Unsupported provider: cursor");
    fs::create_directories(home.path() / ".claude" / "projects" / "p");
    r = c.run("scan_projects_command", {{"providerId", "claude-code"}, {"directory", "~/.claude"}});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    // rfind with position 0 tests only for a prefix. The path's value is left out because it
    // depends on the temporary home.
    EXPECT_EQ(dump_compact((*r)[0]).rfind(R"({"name":"p","path":")", 0), 0u);
}
