// A provider's settings file that cannot be read: said once at start,
// shown by the load, kept aside by the next save, whose good settings start
// the watcher without a restart.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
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
    const char* content;  // File: what it holds; Link: the target's content
    const char* cause;    // in the WARN line and the load's error, after the path
};

const Case kCases[] = {
    {"Garbage", Kind::File, "enabled = yes\n", "syntax error"},
    {"WrongTypes", Kind::File,
     R"({"enabled":"yes","homeDirectory":"~/.claude","projectSelection":"ALL","selectedProjects":[]})",
     "invalid type for `enabled`"},
    {"Array", Kind::File, "[]", "expected an object"},
    {"ZeroBytes", Kind::File, "", "line 1"},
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

}  // namespace

TEST_P(DamagedProviderSettings, AreReportedKeptAsideAndReplacedByAGoodSave) {
    const Case& c = GetParam();
    TempHome home;
    fs::create_directories(home.path() / ".claude" / "projects" / "-work");
    fs::path dir = home.korvel() / "providers", file = dir / "claude-code.json";
    fs::create_directories(dir);
    switch (c.kind) {
        case Kind::File: write_file(file, c.content); break;
        case Kind::Link:
            write_file(home.path() / "elsewhere.json", c.content);
            fs::create_symlink(home.path() / "elsewhere.json", file);
            break;
        case Kind::Directory: fs::create_directories(file / "inside"); break;
    }
    const std::string expected_error = "Failed to read " + file.string() + ": ";

    Headless h(home.path());
    const std::string warn = "WARN ⚠ Watcher not started: " + expected_error;
    ASSERT_TRUE(wait_until([&] { return has_line_starting(log_lines("claude-code"), warn); })) << h.stderr_text();
    auto lines = log_lines("claude-code");
    auto reported = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(warn, 0) == 0; });
    EXPECT_NE(reported->find(c.cause), std::string::npos) << *reported;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.rfind("WARN ", 0) == 0; }), 1);
    EXPECT_EQ(h.request("get_claude_watcher_status")["value"]["is_running"], false);

    auto loaded = h.request("load_provider_config_command", {{"providerId", "claude-code"}});
    ASSERT_EQ(loaded["ok"], false);
    EXPECT_EQ(loaded["error"].get<std::string>().rfind(expected_error, 0), 0u) << loaded;
    EXPECT_NE(loaded["error"].get<std::string>().find(c.cause), std::string::npos) << loaded;

    // The page saves what it shows (the defaults, now enabled).
    ojson good = ojson::parse(kGood);
    auto saved = h.request("save_provider_config_command", {{"providerId", "claude-code"}, {"config", good}});
    ASSERT_EQ(saved["ok"], true) << saved;
    EXPECT_TRUE(wait_until([&] { return h.request("get_claude_watcher_status")["value"]["is_running"] == true; }))
        << h.stderr_text();
    auto back = h.request("load_provider_config_command", {{"providerId", "claude-code"}});
    EXPECT_EQ(back["value"], good);

    auto kept = kept_files(dir);
    ASSERT_EQ(kept.size(), 1u);
    switch (c.kind) {
        case Kind::File: EXPECT_EQ(read_file(kept[0]), c.content); break;
        case Kind::Link: EXPECT_EQ(fs::read_symlink(kept[0]), home.path() / "elsewhere.json"); break;
        case Kind::Directory: EXPECT_TRUE(fs::exists(kept[0] / "inside")); break;
    }
    lines = log_lines("claude-code");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
        return l.rfind("WARN ⚠ " + expected_error, 0) == 0 && l.find("; kept as " + kept[0].string()) != std::string::npos;
    })) << ::testing::PrintToString(lines);
}

INSTANTIATE_TEST_SUITE_P(Start, DamagedProviderSettings, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(DamagedProviderSettingsSave, AGoodFileIsReplacedWithoutAKeptCopyAndADisabledSaveStartsNothing) {
    TempHome home;
    fs::create_directories(home.path() / ".claude" / "projects" / "-work");
    fs::path dir = home.korvel() / "providers";
    fs::create_directories(dir);
    write_file(dir / "claude-code.json", "[]");

    Headless h(home.path());
    ojson off = ojson::parse(kGood);
    off["enabled"] = false;
    ASSERT_EQ(h.request("save_provider_config_command", {{"providerId", "claude-code"}, {"config", off}})["ok"], true);
    ASSERT_EQ(h.request("save_provider_config_command", {{"providerId", "claude-code"}, {"config", off}})["ok"], true);
    EXPECT_EQ(kept_files(dir).size(), 1u);  // the broken one only
    EXPECT_EQ(h.request("get_claude_watcher_status")["value"]["is_running"], false);
}
