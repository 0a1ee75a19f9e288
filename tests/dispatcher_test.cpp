#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <set>

#include "commands/dispatcher.hpp"
#include "commands/log_commands.hpp"
#include "logging.hpp"
#include "settings.hpp"
#include "util/utf8.hpp"
#include "test_support.hpp"

using namespace korvel;
using namespace korvel::commands;
using namespace korvel::test;

namespace {

struct Fixture {
    std::shared_ptr<AppState> state = std::make_shared<AppState>(events::EventBus(16));
    Dispatcher d{state, nullptr};
    // A dispatched task holds the state until its worker lets go of it, which
    // can be after the answer: join the workers, as the application's stop
    // does, so the state never ends on a worker while the process exits.
    ~Fixture() { state->runtime->shutdown(); }

    Result<ojson> run(const std::string& name, const std::string& args_json) {
        const CommandEntry* e = Dispatcher::find(name);
        if (!e) return err(not_found_text(name));
        return d.run(*e, ojson::parse(args_json));
    }
};

}  // namespace

TEST(CommandTable, HasFiftyDistinctNamesBesidesTheWindowsOwnAdditions) {
    // The AI key file's two commands, the transcript preview, calling off
    // a sign-in, logging an AI run's failure, the store's start-up notice and
    // the recording status are the interface's own additions.
    const std::set<std::string> additions = {"load_ai_keys_command", "save_ai_keys_command",
                                             "get_session_content_preview", "cancel_login_command",
                                             "log_ai_failure_command", "get_store_notice",
                                             "get_recording_status"};
    std::set<std::string> names;
    for (const auto& e : command_table()) {
        if (additions.count(e.name)) continue;
        names.insert(e.name);
        EXPECT_GE(std::string(e.name).size(), 11u);
        EXPECT_LE(std::string(e.name).size(), 31u);
    }
    EXPECT_EQ(names.size(), 50u);
    EXPECT_EQ(command_table().size(), 57u);
    for (const auto& n : additions) EXPECT_NE(Dispatcher::find(n), nullptr) << n;
}

TEST(CommandDispatch, NamesMatchExactly) {
    EXPECT_NE(Dispatcher::find("load_config_command"), nullptr);
    for (const char* n : {"Load_config_command", "load_config_command ", " load_config_command", "load_config",
                          "LOAD_CONFIG_COMMAND", ""})
        EXPECT_EQ(Dispatcher::find(n), nullptr) << n;
    EXPECT_EQ(not_found_text("x y"), "Command x y not found");
}

TEST(CommandDispatch, ArgumentErrorsNameTheCommandAndKey) {
    TempHome home;
    Fixture f;
    struct Case {
        const char* cmd;
        const char* args;
        const char* error;  // empty: accepted
    };
    const Case cases[] = {
        {"get_provider_logs", R"({"provider":"codex"})", ""},
        {"get_provider_logs", R"({"provider":"codex","maxLines":null})", ""},
        {"get_provider_logs", R"({"provider":"codex","maxLines":-1})",
         "invalid args `maxLines` for command `get_provider_logs`: invalid value: integer `-1`, expected a non-negative integer"},
        {"get_provider_logs", R"({"provider":"codex","maxLines":1.5})",
         "invalid args `maxLines` for command `get_provider_logs`: invalid type: a floating point number, expected a non-negative integer"},
        {"get_provider_logs", R"({"provider":"codex","maxLines":1e2})",
         "invalid args `maxLines` for command `get_provider_logs`: invalid type: a floating point number, expected a non-negative integer"},
        {"get_provider_logs", R"({"maxLines":1})",
         "invalid args `provider` for command `get_provider_logs`: command get_provider_logs missing required key provider"},
        {"get_provider_logs", R"({"provider":null})",
         "invalid args `provider` for command `get_provider_logs`: invalid type: null, expected a string"},
        {"scan_projects_command", R"({"providerId":"codex"})",
         "invalid args `directory` for command `scan_projects_command`: command scan_projects_command missing required key directory"},
        {"save_provider_config_command",
         R"({"providerId":"codex","config":{"homeDirectory":"x","projectSelection":"ALL","selectedProjects":[]}})",
         "invalid args `config` for command `save_provider_config_command`: missing field `enabled`"},
        {"save_config_command", R"({"config":{"apiKey":3}})",
         "invalid args `config` for command `save_config_command`: invalid type for `apiKey`: an integer, expected a string"},
        {"start_claude_watcher", R"({"projects":["a",1]})",
         "invalid args `projects` for command `start_claude_watcher`: invalid type: an integer, expected a string"},
        {"get_session_git_diff",
         R"({"cwd":"/","firstCommitHash":"a","latestCommitHash":"b","isActive":"yes"})",
         "invalid args `isActive` for command `get_session_git_diff`: invalid type: a string, expected a boolean"},
    };
    for (const auto& c : cases) {
        auto r = f.run(c.cmd, c.args);
        if (std::string(c.error).empty()) {
            EXPECT_TRUE(r.ok()) << c.cmd << " " << c.args << ": " << (r.ok() ? "" : r.error());
        } else {
            ASSERT_FALSE(r.ok()) << c.cmd << " " << c.args;
            EXPECT_EQ(r.error(), c.error);
        }
    }
    // A refused save wrote nothing.
    EXPECT_FALSE(fs::exists(home.korvel() / "providers" / "codex.json"));
}

TEST(CommandDispatch, BodiesThatAreNotBuiltRejectAfterReadingArguments) {
    Fixture f;
    CommandEntry entry{"future_command", {{"itemId", ArgType::String}}, {}};
    auto missing = f.d.run(entry, ojson::object());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("missing required key itemId"), std::string::npos);
    auto r = f.d.run(entry, ojson::parse(R"({"itemId":"x"})"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Command future_command is not available yet");

    CommandEntry throwing{"throwing_command", {}, [](const Args&, CommandContext&) -> Result<ojson> {
                              throw std::runtime_error("boom");
                          }};
    auto t = f.d.run(throwing, ojson::object());
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().find("boom"), std::string::npos);
}

TEST(CommandDispatch, RunsBodiesConcurrentlyOffTheCallingThread) {
    TempHome home;
    Fixture f;
    std::mutex mu;
    std::condition_variable cv;
    int answered = 0;
    for (int i = 0; i < 20; ++i) {
        bool handled = f.d.dispatch("load_provider_config_command", ojson::parse(R"({"providerId":"codex"})"),
                                    [&](Result<ojson> r) {
                                        EXPECT_TRUE(r.ok());
                                        std::lock_guard lk(mu);
                                        ++answered;
                                        cv.notify_all();
                                    });
        EXPECT_TRUE(handled);
    }
    EXPECT_FALSE(f.d.dispatch("nope", ojson::object(), [](Result<ojson>) { FAIL(); }));
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return answered == 20; }));
}

TEST(ConfigCommands, SaveLoadClearAndProviderSettings) {
    TempHome home;
    Fixture f;
    auto saved = f.run("save_config_command", R"({"config":{"apiKey":"secret","serverUrl":"https://x","bogus":1}})");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(saved->is_null());
    auto loaded = f.run("load_config_command", "{}");
    EXPECT_EQ(dump_compact(*loaded),
              R"({"apiKey":"secret","serverUrl":"https://x","username":null,"name":null,"avatarUrl":null,"tenantId":null,"tenantName":null})");
    // Saving replaces every field: no merge with what was stored.
    ASSERT_TRUE(f.run("save_config_command", R"({"config":{"username":"u"}})"));
    EXPECT_TRUE((*f.run("load_config_command", "{}"))["apiKey"].is_null());
    ASSERT_TRUE(f.run("clear_config_command", "{}"));
    EXPECT_TRUE(fs::exists(home.korvel() / "config.json"));
    auto cleared = f.run("load_config_command", "{}");
    ASSERT_TRUE(cleared);
    for (auto& [k, v] : cleared->items()) EXPECT_TRUE(v.is_null()) << k;

    auto defaults = f.run("load_provider_config_command", R"({"providerId":"github-copilot"})");
    EXPECT_EQ(dump_compact(*defaults),
              R"({"enabled":false,"homeDirectory":"","projectSelection":"ALL","selectedProjects":[],"lastScanned":null,"syncMode":"Nothing"})");
    ASSERT_TRUE(f.run("save_provider_config_command",
                      R"({"providerId":"github-copilot","config":{"enabled":true,"homeDirectory":"~/.copilot","projectSelection":"SELECTED","selectedProjects":["p"]}})"));
    auto back = f.run("load_provider_config_command", R"({"providerId":"github-copilot"})");
    EXPECT_EQ((*back)["syncMode"], "Nothing");
    EXPECT_EQ((*back)["selectedProjects"], ojson::parse(R"(["p"])"));
    ASSERT_TRUE(f.run("delete_provider_config_command", R"({"providerId":"github-copilot"})"));
    ASSERT_TRUE(f.run("delete_provider_config_command", R"({"providerId":"github-copilot"})"));

    auto bad = f.run("load_provider_config_command", R"({"providerId":"../config"})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Unknown provider id: ../config");

    write_file(home.korvel() / "config.json", "{");
    auto broken = f.run("load_config_command", "{}");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().find("line 1"), std::string::npos) << broken.error();
}

TEST(LogCommands, AnAiFailureIsOneWarningLineWithoutTheStoredKeys) {
    TempHome home;
    Fixture f;
    ASSERT_TRUE(config::save_ai_keys({"sk-ant-e2e-secret", "AIza-secret-2"}));
    ASSERT_TRUE(config::ensure_logs_dir());
    logging::init_logging(logging::Console::Stderr);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(f.run("log_ai_failure_command",
                      R"({"message":"401 invalid x-api-key sk-ant-e2e-secret\nfake line\u001b[31m AIza-secret-2","sessionId":"s-1"})"));
    // Long and without a session: cut between characters.
    std::string long_text(2101, 'a');
    for (int i = 0; i < 2000; ++i) long_text += "\u00e9";
    ojson long_args = ojson::object();
    long_args["message"] = long_text;
    ASSERT_TRUE(f.run("log_ai_failure_command", dump_compact(long_args)));
    logging::flush_app_log();
    const std::string errs = testing::internal::GetCapturedStderr();
    auto lines = read_lines(home.korvel() / "logs" / "app.log");
    std::vector<std::string> ai;
    for (const auto& l : lines)
        if (l.find("korvel_desktop::ai") != std::string::npos) ai.push_back(l);
    ASSERT_EQ(ai.size(), 2u) << errs;
    EXPECT_NE(ai[0].find(" WARN korvel_desktop::ai: AI run failed: 401 invalid x-api-key [redacted] fake line [31m [redacted] "
                         "session_id=\"s-1\""),
              std::string::npos)
        << ai[0];
    EXPECT_TRUE(is_valid_utf8(ai[1])) << ai[1];
    EXPECT_NE(ai[1].find("AI run failed: " + std::string(2101, 'a') + "\u00e9"), std::string::npos);
    EXPECT_LT(ai[1].size(), kMaxAiFailureBytes + 100);
    EXPECT_EQ(ai[1].substr(ai[1].size() - 3), "...");
    EXPECT_EQ(errs.find("sk-ant-e2e-secret"), std::string::npos);
    EXPECT_EQ(errs.find("AIza-secret-2"), std::string::npos);
    EXPECT_FALSE(f.run("log_ai_failure_command", R"({"message":7})"));
}

TEST(LogCommands, UpdaterEventsAndReadingBack) {
    TempHome home;
    Fixture f;
    ASSERT_TRUE(f.run("log_updater_event_command", R"({"level":"info","message":"Checking"})"));
    ASSERT_TRUE(f.run("log_updater_event_command",
                      R"({"level":"ERROR","message":"Failed","details":{"z":1,"a":{"y":2,"b":3}}})"));
    auto logs = f.run("get_provider_logs", R"({"provider":"updater","maxLines":5})");
    ASSERT_TRUE(logs) << logs.error();
    ASSERT_EQ(logs->size(), 2u);
    EXPECT_EQ((*logs)[0]["message"], "Failed");
    EXPECT_EQ(dump_compact((*logs)[0]["details"]), R"({"a":{"b":3,"y":2},"z":1})");
    EXPECT_EQ((*logs)[1]["level"], "info");
    EXPECT_TRUE((*logs)[1]["details"].is_null());
    std::vector<std::string> keys;
    for (auto& [k, v] : (*logs)[1].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "provider", "message", "details"}));
    EXPECT_EQ(f.run("get_provider_logs", R"({"provider":"codex"})")->size(), 0u);
    auto bad = f.run("get_provider_logs", R"({"provider":"../../etc/passwd"})");
    ASSERT_FALSE(bad);
}
