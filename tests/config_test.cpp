#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commands/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "settings.hpp"
#include "test_support.hpp"
#include "util/file_io.hpp"
#include "activity_log_entry.hpp"

using namespace korvel;
using namespace korvel::test;

namespace {

unsigned mode_of(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

}  // namespace

TEST(ConfigStore, FirstStartCreatesPrivateDirectoriesAndNoConfigFile) {
    TempHome home;
    ASSERT_TRUE(config::ensure_logs_dir());
    EXPECT_EQ(mode_of(home.korvel()), 0700u);
    EXPECT_EQ(mode_of(home.korvel() / "logs"), 0700u);

    auto c = config::load_config();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(*c, KorvelConfig{});
    EXPECT_FALSE(fs::exists(home.korvel() / "config.json"));

    // Loading a provider with no file gives the defaults and makes only the directory.
    auto p = config::load_provider_config("codex");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(*p, ProviderConfig{});
    EXPECT_EQ(mode_of(home.korvel() / "providers"), 0700u);
    EXPECT_FALSE(fs::exists(home.korvel() / "providers" / "codex.json"));
}

TEST(ConfigStore, ExistingDirectoryKeepsItsMode) {
    TempHome home;
    fs::create_directories(home.korvel() / "providers");
    ::chmod((home.korvel() / "providers").c_str(), 0755);
    ProviderConfig pc;
    pc.enabled = true;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(config::save_provider_config("claude-code", pc));
        ASSERT_TRUE(config::load_provider_config("claude-code"));
    }
    EXPECT_EQ(mode_of(home.korvel() / "providers"), 0755u);
}

TEST(ConfigStore, SavedFilesHaveTheIndentedLayoutAndMode0600) {
    TempHome home;
    ASSERT_TRUE(config::save_config(KorvelConfig{}));
    EXPECT_EQ(read_file(home.korvel() / "config.json"),
              "{\n  \"apiKey\": null,\n  \"serverUrl\": null,\n  \"username\": null,\n  \"name\": null,\n"
              "  \"avatarUrl\": null,\n  \"tenantId\": null,\n  \"tenantName\": null\n}");

    ProviderConfig pc;
    ASSERT_TRUE(config::save_provider_config("codex", pc));
    EXPECT_EQ(read_file(home.korvel() / "providers" / "codex.json"),
              "{\n  \"enabled\": false,\n  \"homeDirectory\": \"\",\n  \"projectSelection\": \"ALL\",\n"
              "  \"selectedProjects\": [],\n  \"lastScanned\": null,\n  \"syncMode\": \"Nothing\"\n}");

    pc.selectedProjects = {"alpha", "b\"é"};
    pc.projectSelection = "SELECTED";
    ::chmod((home.korvel() / "providers" / "codex.json").c_str(), 0644);
    ASSERT_TRUE(config::save_provider_config("codex", pc));
    EXPECT_EQ(read_file(home.korvel() / "providers" / "codex.json"),
              "{\n  \"enabled\": false,\n  \"homeDirectory\": \"\",\n  \"projectSelection\": \"SELECTED\",\n"
              "  \"selectedProjects\": [\n    \"alpha\",\n    \"b\\\"é\"\n  ],\n  \"lastScanned\": null,\n"
              "  \"syncMode\": \"Nothing\"\n}");
    EXPECT_EQ(mode_of(home.korvel() / "providers" / "codex.json"), 0600u);
    EXPECT_EQ(mode_of(home.korvel() / "config.json"), 0600u);

    // The atomic replace leaves no temporary files behind.
    for (const auto& e : fs::directory_iterator(home.korvel() / "providers"))
        EXPECT_EQ(e.path().filename(), "codex.json");
}

TEST(ConfigStore, ProviderFileReading) {
    TempHome home;
    auto file = home.korvel() / "providers" / "codex.json";
    struct Case {
        const char* text;
        bool ok;
        const char* error_part;
    };
    const Case cases[] = {
        {R"({"enabled":true,"homeDirectory":"~/.codex","projectSelection":"ALL","selectedProjects":[]})", true, ""},
        {R"({"homeDirectory":"x","projectSelection":"ALL","selectedProjects":[]})", false, "enabled"},
        {R"({"enabled":true,"projectSelection":"ALL"})", false, "homeDirectory"},
        {R"({"enabled":"yes","homeDirectory":"x","projectSelection":"ALL","selectedProjects":[]})", false, "enabled"},
        {R"({"enabled":true,"enabled":false,"homeDirectory":"x","projectSelection":"ALL","selectedProjects":[]})",
         false, "duplicate"},
        {R"({"enabled":true,"homeDirectory":"x","projectSelection":"ALL","selectedProjects":[1]})", false,
         "selectedProjects"},
        {"", false, "line 1"},
        {R"({"enabled":true,"homeDirectory":"x","projectSelection":"ALL","selectedProjects":[]} trailing)", false,
         "line 1"},
    };
    for (const auto& c : cases) {
        write_file(file, c.text);
        auto r = config::load_provider_config("codex");
        EXPECT_EQ(r.ok(), c.ok) << c.text;
        if (!c.ok && !r.ok()) {
            EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
        }
        if (c.ok && r.ok()) {
            EXPECT_FALSE(r->lastScanned.has_value());
            EXPECT_EQ(r->syncMode, "Nothing");
        }
    }
}

TEST(ConfigStore, UnknownSyncModeAndUnknownKeys) {
    TempHome home;
    auto file = home.korvel() / "providers" / "gemini-code.json";
    write_file(file,
               R"({"enabled":true,"homeDirectory":"h","projectSelection":"ALL","selectedProjects":[],"syncMode":"Everything","extra":1})");
    auto r = config::load_provider_config("gemini-code");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->syncMode, "Everything");
    ASSERT_TRUE(config::save_provider_config("gemini-code", *r));
    auto text = read_file(file);
    EXPECT_NE(text.find("\"Everything\""), std::string::npos);
    EXPECT_EQ(text.find("extra"), std::string::npos);

    write_file(home.korvel() / "config.json", R"({"apiKey":"k","other":true})");
    auto c = config::load_config();
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->apiKey, "k");
}

TEST(ConfigStore, DamagedAccountFileFailsInsteadOfDefaulting) {
    TempHome home;
    for (const char* text : {"", "{\"apiKey\": ", "{\"apiKey\": 5}", "[]"}) {
        write_file(home.korvel() / "config.json", text);
        auto c = config::load_config();
        EXPECT_FALSE(c) << text;
        EXPECT_EQ(read_file(home.korvel() / "config.json"), text);
    }
}

TEST(ConfigStore, ParseErrorsDoNotQuoteTheFile) {
    TempHome home;
    write_file(home.korvel() / "config.json", "{\n  \"apiKey\": \"sk-live-123");
    auto c = config::load_config();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().find("sk-live"), std::string::npos) << c.error();
    EXPECT_NE(c.error().find("line 2"), std::string::npos) << c.error();
}

TEST(ConfigStore, DeleteAndProviderIdChecks) {
    TempHome home;
    EXPECT_TRUE(config::delete_provider_config("opencode"));
    EXPECT_FALSE(fs::exists(home.korvel()));
    ASSERT_TRUE(config::save_provider_config("opencode", ProviderConfig{}));
    EXPECT_TRUE(config::delete_provider_config("opencode"));
    EXPECT_FALSE(fs::exists(home.korvel() / "providers" / "opencode.json"));
    EXPECT_TRUE(config::delete_provider_config("opencode"));

    // Only the five provider ids name a settings file; nothing is touched otherwise.
    write_file(home.path() / "victim.json", "{}");
    for (const char* id : {"", ".", "..", "../../victim", "a/b", "claude", "CODEX"}) {
        EXPECT_FALSE(config::load_provider_config(id)) << id;
        EXPECT_FALSE(config::save_provider_config(id, ProviderConfig{})) << id;
        EXPECT_FALSE(config::delete_provider_config(id)) << id;
    }
    EXPECT_TRUE(fs::exists(home.path() / "victim.json"));
    EXPECT_FALSE(fs::exists(home.korvel() / "providers" / ".json"));
}

TEST(ConfigStore, HomeComesFromTheUserDatabaseWhenHomeIsEmpty) {
    TempHome home;
    setenv("HOME", "", 1);
    auto h = config::home_dir();
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->empty());
    EXPECT_NE(*h, home.path());
    setenv("HOME", home.path().c_str(), 1);
    EXPECT_EQ(config::expand_tilde("~"), home.path().string());
    EXPECT_EQ(config::expand_tilde("~/.claude"), (home.path() / ".claude").string());
    EXPECT_EQ(config::expand_tilde("~user/x"), "~user/x");
    EXPECT_EQ(config::expand_tilde("/abs/~"), "/abs/~");
}

TEST(ActivityLogEntryRecord, ReadsRequiredTextsAndSortsDetails) {
    auto e = activity_log_entry_from_json(
        ojson::parse(R"({"timestamp":"t","type":"x","provider":"p","message":"m","details":{"b":1,"a":{"d":1,"c":2}}})"));
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(dump_compact(to_json(*e)),
              R"({"timestamp":"t","type":"x","provider":"p","message":"m","details":{"a":{"c":2,"d":1},"b":1}})");
    auto missing = activity_log_entry_from_json(ojson::parse(R"({"timestamp":"t","provider":"p","message":"m"})"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("type"), std::string::npos);
}

TEST(AiKeyFile, RoundTripsPrivatelyAndLeavesNoTemporaryFile) {
    TempHome home;
    auto none = config::load_ai_keys();
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, AiKeys{});
    EXPECT_FALSE(fs::exists(home.korvel() / "ai-keys.json"));

    AiKeys k;
    k.claude = "sk-ant-one";
    ASSERT_TRUE(config::save_ai_keys(k));
    k.gemini = "AIza-two";
    ASSERT_TRUE(config::save_ai_keys(k));
    EXPECT_EQ(mode_of(home.korvel() / "ai-keys.json"), 0600u);
    auto back = config::load_ai_keys();
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, k);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(home.korvel()))
        if (e.path().filename().string().find("ai-keys") != std::string::npos) ++entries;
    EXPECT_EQ(entries, 1u);

    // Clearing one key keeps the other.
    k.claude.reset();
    ASSERT_TRUE(config::save_ai_keys(k));
    back = config::load_ai_keys();
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->claude);
    EXPECT_EQ(back->gemini, "AIza-two");
}

TEST(AiKeyFile, RefusesRecordsThatAreNotTwoKeysAndNeverEchoesAKey) {
    struct Case {
        const char* json;
        bool ok;
    };
    const Case cases[] = {
        {R"({"claude":"sk-1","gemini":null})", true},
        {R"({})", true},
        {R"({"claude":""})", true},  // an empty key is no key
        {R"({"claude":42})", false},
        {R"({"openai":"sk-secret-value"})", false},
        {R"(["sk-secret-value"])", false},
    };
    for (const auto& c : cases) {
        auto r = ai_keys_from_json(ojson::parse(c.json));
        EXPECT_EQ(bool(r), c.ok) << c.json;
        if (!r) {
            EXPECT_EQ(r.error().find("sk-secret-value"), std::string::npos) << r.error();
        }
    }
    EXPECT_FALSE(ai_keys_from_json(ojson::parse(R"({"claude":")" + std::string(5000, 'x') + "\"}")));

    TempHome home;
    write_file(home.korvel() / "ai-keys.json", "{\"claude\": \"sk-1\",");
    EXPECT_FALSE(config::load_ai_keys());
    fs::remove(home.korvel() / "ai-keys.json");
    fs::create_directory(home.korvel() / "ai-keys.json");
    EXPECT_FALSE(config::load_ai_keys());
}

TEST(ConfigStore, SavesRefuseWhatTheLoaderWouldRefuse) {
    TempHome home;
    const std::uint64_t limit = file_io::kSmallFileBytes;
    KorvelConfig account;
    account.apiKey = "key";
    account.serverUrl = "";
    const std::size_t frame = dump_indented(to_json(account)).size();
    ProviderConfig provider;
    provider.enabled = true;
    provider.selectedProjects = {""};
    const std::size_t provider_frame = dump_indented(to_json(provider)).size();

    // At the reader's bound the file saves and loads; one byte more is
    // refused at save time and the file on disk stays as it was.
    struct Case {
        std::size_t extra;
        bool saves;
    };
    for (const Case c : {Case{limit - frame, true}, Case{limit - frame + 1, false}, Case{5u << 20, false}}) {
        SCOPED_TRACE(c.extra);
        KorvelConfig big = account;
        big.serverUrl = std::string(c.extra, 'u');
        auto s = config::save_config(big);
        ASSERT_EQ(s.ok(), c.saves) << (s ? "" : s.error());
        auto loaded = config::load_config();
        ASSERT_TRUE(loaded) << loaded.error();
        if (c.saves) {
            EXPECT_EQ(*loaded, big);
            ASSERT_TRUE(config::save_config(account));
        } else {
            EXPECT_EQ(s.code(), ErrorCode::Limit);
            EXPECT_EQ(s.error().rfind("Settings too large to save: ", 0), 0u) << s.error();
            EXPECT_NE(s.error().find("(limit " + std::to_string(limit) + ")"), std::string::npos) << s.error();
            EXPECT_EQ(*loaded, account);
        }

        ProviderConfig many = provider;
        many.selectedProjects = {std::string(c.extra + frame - provider_frame, 'p')};
        auto p = config::save_provider_config("codex", many);
        ASSERT_EQ(p.ok(), c.saves) << (p ? "" : p.error());
        auto back = config::load_provider_config("codex");
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, c.saves ? many : ProviderConfig{});
        if (c.saves) {
            ASSERT_TRUE(config::delete_provider_config("codex"));
        }
    }
    for (const auto& e : fs::recursive_directory_iterator(home.korvel()))
        EXPECT_EQ(e.path().filename().string().find("tmp"), std::string::npos) << "left behind: " << e.path();
}

TEST(ConfigStore, TheSaveCommandsAnswerARefusalAndKeepTheSignIn) {
    TempHome home;
    auto state = std::make_shared<commands::AppState>(events::EventBus(16));
    commands::Dispatcher dispatcher{state, nullptr};
    KorvelConfig account;
    account.apiKey = "key";
    account.serverUrl = "https://accounts.example";
    account.tenantId = "t";
    ASSERT_TRUE(config::save_config(account));

    ojson big = to_json(account);
    big["serverUrl"] = std::string(5u << 20, 'u');
    ojson args = ojson::object();
    args["config"] = big;
    auto r = dispatcher.run(*commands::Dispatcher::find("save_config_command"), args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Settings too large to save: ", 0), 0u) << r.error().substr(0, 200);

    ProviderConfig many;
    many.selectedProjects.assign(300'000, "/home/user/projects/some-project");
    ojson pargs = ojson::object();
    pargs["providerId"] = "claude-code";
    pargs["config"] = to_json(many);
    r = dispatcher.run(*commands::Dispatcher::find("save_provider_config_command"), pargs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Settings too large to save: ", 0), 0u) << r.error().substr(0, 200);

    // What the next start reads is the account that was there.
    auto loaded = dispatcher.run(*commands::Dispatcher::find("load_config_command"), ojson::object());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, to_json(account));
    auto provider = dispatcher.run(*commands::Dispatcher::find("load_provider_config_command"),
                                   ojson{{"providerId", "claude-code"}});
    ASSERT_TRUE(provider) << provider.error();
    EXPECT_EQ(*provider, to_json(ProviderConfig{}));
}
