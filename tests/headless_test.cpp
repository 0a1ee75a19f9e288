/*
 * Drives the program through the Headless helper: a test sends JSON requests to its stdin, and
 * reads answers, matched by id, and events from its stdout. Each test works in its own TempHome,
 * so configuration and logs start out empty unless the test writes them first. Closing stdin asks
 * the program to end, and the tests wait for exit code 0 before they check files or output that
 * must be complete.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "commands/args.hpp"
#include "test_support.hpp"

using namespace korvel;
using namespace korvel::test;
using korvel::commands::kQuotedArgBytes;

TEST(Headless, AnswersRequestsAndRefusesMalformedLines) {
    TempHome home;
    Headless h(home.path());
    auto r = h.request("load_config_command");
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(dump_compact(r["value"]),
              R"({"apiKey":null,"serverUrl":null,"username":null,"name":null,"avatarUrl":null,"tenantId":null,"tenantName":null})");

    // Not JSON, not an object, and an object without an id: none offers an id to answer to, so the
    // errors come back with a null id. Each must be answered for the next to be tried, so a bad
    // line does not end the program.
    for (const char* bad_line : {"not json", "[1]", R"({"cmd":"load_config_command"})"}) {
        h.send_raw(bad_line);
        auto bad = h.wait_answer_with_id(nullptr, std::chrono::seconds(10));
        ASSERT_TRUE(bad) << bad_line;
        EXPECT_EQ((*bad)["ok"], false);
        EXPECT_FALSE((*bad)["error"].get<std::string>().empty());
    }
    // The id can be read here, so the refusal of the array given as args is addressed to "s".
    h.send_raw(R"({"id":"s","cmd":"load_config_command","args":[1]})");
    auto bad_args = h.wait_answer_with_id("s", std::chrono::seconds(10));
    ASSERT_TRUE(bad_args);
    EXPECT_EQ((*bad_args)["ok"], false);

    // Command names are matched with their case: a capital L is enough to be unknown.
    auto unknown = h.request("Load_config_command");
    EXPECT_EQ(unknown["error"], "Command Load_config_command not found");
    auto missing = h.request("get_provider_logs", ojson::object());
    EXPECT_EQ(missing["error"],
              "invalid args `provider` for command `get_provider_logs`: command get_provider_logs missing required key provider");
    h.close_stdin();
    EXPECT_EQ(h.wait_exit(), 0);
    // Only JSON lines on stdout.
    for (const auto& line : h.stdout_lines()) EXPECT_TRUE(parse_json_strict(line).ok()) << line;
}

// An error quotes an argument by a short prefix and its length: a huge
// argument costs the answer, and whoever logs it, no more than that.
TEST(Headless, AnErrorQuotingAHugeArgumentStaysShort) {
    TempHome home;
    Headless h(home.path());
    const std::string huge = "é" + std::string(50u << 20, 'x');
    // "é" takes two bytes in UTF-8, so kQuotedArgBytes - 2 letters make the prefix exactly
    // kQuotedArgBytes long. The length quoted is that of the whole argument in bytes: 50 * 1048576
    // + 2 = 52428802.
    const std::string cut = "é" + std::string(kQuotedArgBytes - 2, 'x') + "… (" + std::to_string(huge.size()) + " bytes)";
    struct Case {
        std::string cmd;
        ojson args;
        std::string error;  // the whole answer's error
    } cases[] = {
        {"load_setup_instructions_command", {{"fileName", huge}}, "Unknown setup instructions file: " + cut},
        {"load_provider_config_command", {{"providerId", huge}}, "Unknown provider id: " + cut},
        {huge, ojson::object(), "Command " + cut + " not found"},
    };
    for (const auto& c : cases) {
        // The request carries some 50 MB, hence the long time limit.
        auto answer = h.request(c.cmd, c.args, std::chrono::seconds(120));
        // In the last case the command itself is the huge string, so the trace is cut as well.
        SCOPED_TRACE(c.cmd.substr(0, 40));
        EXPECT_LT(dump_compact(answer).size(), 64u << 10);
        EXPECT_EQ(answer["ok"], false);
        EXPECT_EQ(answer["error"], c.error);
    }
    // A short argument is quoted whole.
    EXPECT_EQ(h.request("load_setup_instructions_command", {{"fileName", "nope.md"}})["error"],
              "Unknown setup instructions file: nope.md");
}

TEST(Headless, FirstStartLaysOutTheConfigurationDirectory) {
    TempHome home;
    {
        Headless h(home.path());
        EXPECT_EQ(h.request("load_provider_config_command", ojson::parse(R"({"providerId":"codex"})"))["ok"], true);
        // The program is ended before the directory is inspected, so its start-up work is over by
        // then.
        h.close_stdin();
        EXPECT_EQ(h.wait_exit(), 0);
    }
    EXPECT_TRUE(fs::is_directory(home.korvel() / "logs"));
    EXPECT_TRUE(fs::is_directory(home.korvel() / "providers"));
    EXPECT_TRUE(fs::exists(home.korvel() / "logs" / "app.log"));
    // Starting and reading a provider's configuration must not create the account configuration.
    EXPECT_FALSE(fs::exists(home.korvel() / "config.json"));
}

TEST(Headless, SavingTheAccountConfigurationReachesTheInterfaceAsConfigChanged) {
    TempHome home;
    Headless h(home.path());
    auto saved = h.request("save_config_command", ojson::parse(R"({"config":{"apiKey":"k-123","serverUrl":"http://s"}})"));
    ASSERT_EQ(saved["ok"], true) << saved.dump();
    auto ev = h.wait_event("config-changed");
    ASSERT_TRUE(ev) << h.stderr_text();
    // The event says just that something changed; the new values have to be loaded by a request of
    // their own.
    EXPECT_TRUE((*ev)["payload"].is_null());
    auto loaded = h.request("load_config_command");
    EXPECT_EQ(loaded["value"]["apiKey"], "k-123");

    // An outside edit is reported as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    write_file(home.korvel() / "config.json", R"({"serverUrl":"http://other"})");
    ASSERT_TRUE(h.wait_event("config-changed"));
    // Exit comes before the search for the key, so that the logs and stderr hold all the program
    // wrote.
    h.close_stdin();
    EXPECT_EQ(h.wait_exit(), 0);
    // The account key never reaches a log or the console.
    EXPECT_EQ(h.stderr_text().find("k-123"), std::string::npos);
    for (const auto& e : fs::directory_iterator(home.korvel() / "logs"))
        EXPECT_EQ(read_file(e.path()).find("k-123"), std::string::npos) << e.path();
}

TEST(Headless, ProviderLogsRoundTrip) {
    TempHome home;
    Headless h(home.path());
    auto logged = h.request("log_updater_event_command",
                            ojson::parse(R"({"level":"WARN","message":"⚠ Update failed","details":{"code":7}})"));
    ASSERT_EQ(logged["ok"], true) << logged.dump();
    auto logs = h.request("get_provider_logs", ojson::parse(R"({"provider":"updater"})"));
    ASSERT_EQ(logs["ok"], true);
    // The updater's log holds this one event, and its details come back as the structure that was
    // sent.
    ASSERT_EQ(logs["value"].size(), 1u);
    EXPECT_EQ(logs["value"][0]["message"], "⚠ Update failed");
    EXPECT_EQ(logs["value"][0]["details"]["code"], 7);
    auto app = h.request("get_provider_logs", ojson::parse(R"({"provider":"app","maxLines":1})"));
    ASSERT_EQ(app["ok"], true);
    // Start-up work (the catch-up, the watchers) logs to the app log too, and
    // may do so after the event: look for it among the last lines.
    ASSERT_TRUE(wait_until([&] {
        auto a = h.request("get_provider_logs", ojson::parse(R"({"provider":"app","maxLines":100})"));
        // An answer without an array of entries counts as not yet, and wait_until asks again.
        if (!a["value"].is_array()) return false;
        for (const auto& e : a["value"])
            if (e["provider"] == "updater" && e["message"] == "⚠ Update failed") return true;
        return false;
    }));
    // The provider names a log file, so a name that leads out of the logs directory must be
    // refused.
    auto refused = h.request("get_provider_logs", ojson::parse(R"({"provider":"../config"})"));
    EXPECT_EQ(refused["ok"], false);
}

TEST(Headless, StartsWithoutLogsWhenTheConfigurationDirectoryCannotBeMade) {
    TempHome home;
    // A plain file at this path makes creating the directory fail, and logging with it.
    write_file(home.korvel(), "a file where the directory should be");
    Headless h(home.path());
    auto r = h.request("load_provider_config_command", ojson::parse(R"({"providerId":"codex"})"));
    EXPECT_EQ(r["ok"], false);
    // Asking for logs still succeeds although none could be set up, while loading a configuration
    // fails above. The program keeps answering in both cases and ends normally.
    EXPECT_EQ(h.request("get_provider_logs", ojson::parse(R"({"provider":"codex"})"))["ok"], true);
    h.close_stdin();
    EXPECT_EQ(h.wait_exit(), 0);
    EXPECT_NE(h.stderr_text().find("Failed to initialize logging: "), std::string::npos) << h.stderr_text();
}

#include "watcher_test_util.hpp"

TEST(Headless, EndOfInputStopsWatchersAndHandlersBeforeExit) {
    TempHome home;
    // The directory and the provider setting are in place before the program starts, so the first
    // status request finds the watcher running.
    fs::create_directories(home.path() / ".claude" / "projects" / "-w-app");
    enable_provider("claude-code", "~/.claude");
    Headless h(home.path());
    auto status = h.request("get_claude_watcher_status");
    ASSERT_EQ(status["value"]["is_running"], true) << status.dump() << h.stderr_text();
    h.close_stdin();
    EXPECT_EQ(h.wait_exit(), 0);
    // Written by the threads themselves as they end, so they ran to the end
    // and were joined rather than cut off.
    auto claude = log_lines("claude-code");
    EXPECT_TRUE(has_line_starting(claude, "INFO 🛑 Claude Code file monitoring stopped")) << h.stderr_text();
    auto events = log_lines("events");
    // Exactly one line each: a handler that was cut off would leave none.
    EXPECT_EQ(count_lines(events, "INFO Database handler gracefully shutting down"), 1u);
    EXPECT_EQ(count_lines(events, "INFO Frontend handler gracefully shutting down"), 1u);
}
