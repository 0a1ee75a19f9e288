// A provider's settings file that cannot be read at start (what a crash
// leaves of a file, a link or folder in its place): kept aside, said in the
// provider's log and status, the defaults written in its place and recorded
// with; the next good save ends the note.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;

namespace {

const char* const kGood = R"({"enabled":true,"homeDirectory":"~/.claude","projectSelection":"ALL",)"
                          R"("selectedProjects":[],"lastScanned":null,"syncMode":"Nothing"})";

enum class Kind { File, Link, Directory };

struct Case {
    const char* name;
    Kind kind;
    std::string_view content;  // File: what it holds; Link: the target's content
    const char* cause;    // in the WARN line and the load's error, after the path
};

const Case kCases[] = {
    {"Garbage", Kind::File, "enabled = yes\n", "syntax error"},
    {"WrongTypes", Kind::File,
     R"({"enabled":"yes","homeDirectory":"~/.claude","projectSelection":"ALL","selectedProjects":[]})",
     "invalid type for `enabled`"},
    {"Array", Kind::File, "[]", "expected an object"},
    {"ZeroBytes", Kind::File, "", "line 1"},
    // What a crash leaves of a file written without fsync.
    {"ZeroFilled", Kind::File, std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), "line 1"},
    {"Cut", Kind::File, R"({"enabled":true,"homeDirectory":"~/.cl)", "line 1"},
    // Even to good settings: a save would replace the link, not its target.
    {"Symlink", Kind::Link, kGood, "Symbolic link not followed"},
    {"Directory", Kind::Directory, "", "Not a regular file"},
};

class DamagedProviderSettings : public ::testing::TestWithParam<Case> {};

std::vector<fs::path> kept_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("claude-code.json.damaged-", 0) == 0) out.push_back(e.path());
    return out;
}

// Each provider's file, damaged the same way, with the tool's folder the
// watcher follows.
struct Provider {
    const char* id;
    const char* stem;     // get_<stem>_watcher_status
    const char* home;     // below the user's home
    const char* watched;  // below the tool's home
};
const Provider kProviders[] = {
    {"claude-code", "claude", ".claude", "projects"},
    {"opencode", "opencode", ".local/share/opencode", "storage"},
    {"codex", "codex", ".codex", "sessions"},
    {"github-copilot", "copilot", ".copilot", "history-session-state"},
    {"gemini-code", "gemini", ".gemini", "tmp"},
};

std::vector<fs::path> kept_of(const fs::path& dir, const std::string& id) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(id + ".json.damaged-", 0) == 0) out.push_back(e.path());
    return out;
}

}  // namespace

TEST_P(DamagedProviderSettings, AreKeptAsideSaidAndRecordedWithTheDefaultsUntilAGoodSave) {
    const Case& c = GetParam();
    TempHome home;
    fs::path dir = home.korvel() / "providers";
    fs::create_directories(dir);
    for (const auto& p : kProviders) {
        fs::create_directories(home.path() / p.home / p.watched);
        const fs::path file = dir / (std::string(p.id) + ".json");
        switch (c.kind) {
            case Kind::File: write_file(file, std::string(c.content)); break;
            case Kind::Link:
                write_file(home.path() / (std::string(p.id) + "-elsewhere.json"), std::string(c.content));
                fs::create_symlink(home.path() / (std::string(p.id) + "-elsewhere.json"), file);
                break;
            case Kind::Directory: fs::create_directories(file / "inside"); break;
        }
    }
    const fs::path work = home.path() / "work";
    fs::create_directories(work);
    write_file(home.path() / ".claude" / "projects" / "-work" / "5d3c2a10-0000-4000-8000-000000000001.jsonl",
               fixture("claude/session.jsonl", work));

    Headless h(home.path());
    auto status = [&](const Provider& p) {
        return h.request(std::string("get_") + p.stem + "_watcher_status")["value"];
    };
    for (const auto& p : kProviders) {
        SCOPED_TRACE(p.id);
        const fs::path file = dir / (std::string(p.id) + ".json");
        const std::string said = "WARN ⚠ Failed to read " + file.string() + ": ";
        ASSERT_TRUE(wait_until([&] { return has_line_starting(log_lines(p.id), said); })) << h.stderr_text();
        auto lines = log_lines(p.id);
        EXPECT_FALSE(has_line_starting(lines, "WARN ⚠ Watcher not started"));
        auto reported = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(said, 0) == 0; });
        EXPECT_NE(reported->find(c.cause), std::string::npos) << *reported;
        auto kept = kept_of(dir, p.id);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_NE(reported->find("; kept as " + kept[0].string()), std::string::npos) << *reported;
        switch (c.kind) {
            case Kind::File: EXPECT_EQ(read_file(kept[0]), c.content); break;
            case Kind::Link:
                EXPECT_EQ(fs::read_symlink(kept[0]), home.path() / (std::string(p.id) + "-elsewhere.json"));
                break;
            case Kind::Directory: EXPECT_TRUE(fs::exists(kept[0] / "inside")); break;
        }
        // The defaults, enabled, are what the page loads and what records.
        auto loaded = h.request("load_provider_config_command", {{"providerId", p.id}});
        ASSERT_EQ(loaded["ok"], true) << loaded;
        EXPECT_EQ(loaded["value"]["enabled"], true) << loaded;
        EXPECT_EQ(loaded["value"]["homeDirectory"], std::string("~/") + p.home) << loaded;
        EXPECT_EQ(loaded["value"]["projectSelection"], "ALL") << loaded;
        EXPECT_EQ(loaded["value"]["syncMode"], "Nothing") << loaded;
        EXPECT_TRUE(wait_until([&] { return status(p)["is_running"] == true; })) << status(p).dump();
        EXPECT_EQ(status(p).value("settings_set_aside", ""), reported->substr(std::string("WARN ⚠ ").size()));
    }
    EXPECT_TRUE(wait_until([&] {
        auto a = h.request("execute_sql", {{"sql", "SELECT COUNT(*) AS n FROM agent_sessions WHERE provider = ?"},
                                           {"params", ojson::array({"claude-code"})}});
        return a.value("ok", false) && a["value"][0]["n"] == 1;
    })) << h.stderr_text();

    // The user's own save ends the note; nothing more is kept aside.
    ojson good = ojson::parse(kGood);
    auto saved = h.request("save_provider_config_command", {{"providerId", "claude-code"}, {"config", good}});
    ASSERT_EQ(saved["ok"], true) << saved;
    EXPECT_FALSE(status(kProviders[0]).contains("settings_set_aside")) << status(kProviders[0]).dump();
    EXPECT_TRUE(status(kProviders[1]).contains("settings_set_aside"));
    EXPECT_EQ(h.request("load_provider_config_command", {{"providerId", "claude-code"}})["value"], good);
    EXPECT_EQ(kept_of(dir, "claude-code").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Start, DamagedProviderSettings, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Damaged while running: the page shows the load's error, and its save
// keeps the file aside, starting the watcher when enabled.
TEST(DamagedProviderSettingsSave, AGoodFileIsReplacedWithoutAKeptCopyAndADisabledSaveStartsNothing) {
    TempHome home;
    fs::create_directories(home.path() / ".claude" / "projects" / "-work");
    fs::path dir = home.korvel() / "providers";
    fs::create_directories(dir);

    Headless h(home.path());
    ASSERT_EQ(h.request("load_config_command")["ok"], true) << h.stderr_text();
    write_file(dir / "claude-code.json", "[]");
    auto loaded = h.request("load_provider_config_command", {{"providerId", "claude-code"}});
    ASSERT_EQ(loaded["ok"], false) << loaded;
    EXPECT_NE(loaded["error"].get<std::string>().find("expected an object"), std::string::npos) << loaded;
    ojson off = ojson::parse(kGood);
    off["enabled"] = false;
    ASSERT_EQ(h.request("save_provider_config_command", {{"providerId", "claude-code"}, {"config", off}})["ok"], true);
    ASSERT_EQ(h.request("save_provider_config_command", {{"providerId", "claude-code"}, {"config", off}})["ok"], true);
    EXPECT_EQ(kept_files(dir).size(), 1u);  // the broken one only
    EXPECT_EQ(h.request("get_claude_watcher_status")["value"]["is_running"], false);

    write_file(dir / "claude-code.json", std::string(64, '\0'));
    ojson on = ojson::parse(kGood);
    ASSERT_EQ(h.request("save_provider_config_command", {{"providerId", "claude-code"}, {"config", on}})["ok"], true);
    EXPECT_EQ(kept_files(dir).size(), 2u);
    EXPECT_TRUE(wait_until([&] { return h.request("get_claude_watcher_status")["value"]["is_running"] == true; }))
        << h.stderr_text();
}
