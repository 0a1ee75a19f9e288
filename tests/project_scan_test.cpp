/*
 * Exercises the project scans of the providers and the helpers behind them: sorting by time,
 * trimming and taking a path's last component. The disk tests build a tree under a TempHome, which
 * has to exist before the scan because "~" is resolved against it. Some go through the dispatcher
 * by provider id, others call a provider's own scan, and both return either a project list or an
 * error text. Results are compared as ordered name lists, so a wrong order fails just as a missing
 * project does.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "providers/claude_code/scan.hpp"
#include "providers/common.hpp"
#include "providers/codex/scan.hpp"
#include "providers/registry.hpp"
#include "test_support.hpp"

using namespace korvel;
using namespace korvel::test;

namespace {

// Sets a path's own modification time (links not followed).
void set_mtime(const fs::path& p, std::int64_t sec, long nsec = 0) {
    timespec t[2] = {{sec, nsec}, {sec, nsec}};
    // A failed ASSERT returns from this helper, not from the calling test, which carries on with
    // the failure recorded.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::vector<std::string> names(const std::vector<ProjectInfo>& v) {
    std::vector<std::string> out;
    for (const auto& p : v) out.push_back(p.name);
    return out;
}

}  // namespace

TEST(ProjectScan, DispatchRefusesUnknownProviderIdsExactly) {
    // Wrong case, an empty id and a bare prefix: ids match whole, and the error repeats the id as
    // given.
    for (const char* id : {"Claude-Code", "CODEX", "", "claude"}) {
        auto r = providers::scan_projects(id, "~");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::string("Unsupported provider: ") + id);
    }
    // Every provider id is served; OpenCode without storage anywhere is empty.
    TempHome home;
    ::unsetenv("XDG_DATA_HOME");
    auto r = providers::scan_projects("opencode", "~");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->empty());
}

TEST(ProjectScan, SortIsNewestFirstAndStable) {
    // One nanosecond apart, so a sort that compared in milliseconds would see four equal times and
    // keep a, b, c, d.
    SystemTime t1{std::chrono::seconds(100)}, t2{std::chrono::seconds(100) + std::chrono::nanoseconds(1)};
    auto out = providers::sort_projects_by_modified(
        {{t1, {"a", "", ""}}, {t2, {"b", "", ""}}, {t1, {"c", "", ""}}, {t2, {"d", "", ""}}});
    // Ties keep their input order: b before d at t2, a before c at t1.
    EXPECT_EQ(names(out), (std::vector<std::string>{"b", "d", "a", "c"}));
}

TEST(ClaudeProjectScan, ListsProjectDirectoriesNewestFirstWithTheirTimes) {
    TempHome home;
    fs::path projects = home.path() / "claude-home" / "projects";
    fs::create_directories(projects / "old");
    fs::create_directories(projects / "new");
    // Not valid UTF-8, so this directory is expected to be left out, like the plain file below.
    fs::create_directories(projects / "bad\xff");
    write_file(projects / "file.txt", "x");
    // Set once the tree is complete, since creating an entry inside a directory changes that
    // directory's modification time.
    set_mtime(projects / "old", 1700000000);
    set_mtime(projects / "new", 1700000100, 500000000);
    auto r = providers::scan_projects("claude-code", (home.path() / "claude-home").string());
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(names(*r), (std::vector<std::string>{"new", "old"}));
    EXPECT_EQ((*r)[0].path, (projects / "new").string());
    // 1700000100 s plus 500000000 ns gives 22:15:00.500; a whole second, as in the next check,
    // prints no fraction.
    EXPECT_EQ((*r)[0].lastModified, "2023-11-14T22:15:00.500+00:00");
    EXPECT_EQ((*r)[1].lastModified, "2023-11-14T22:13:20+00:00");
}

TEST(ClaudeProjectScan, HomeFallbackAndMissingDirectories) {
    TempHome home;
    // Neither the argument nor ~/.claude: the argument is quoted as typed.
    auto r = providers::claude_code::scan_projects("~/nowhere");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Claude home directory not found. Tried: ~/nowhere");

    // ~/.claude without projects: an empty list.
    fs::create_directories(home.path() / ".claude");
    // The same argument that failed above now succeeds, because the fallback directory exists.
    r = providers::claude_code::scan_projects("~/nowhere");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->empty());

    fs::create_directories(home.path() / ".claude" / "projects" / "p");
    r = providers::claude_code::scan_projects("/does/not/exist");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(names(*r), std::vector<std::string>{"p"});
}

TEST(CodexProjectScan, ReadsTheProjectsTable) {
    TempHome home;
    fs::path codex = home.path() / ".codex";
    fs::path older = home.path() / "work" / "older", newer = home.path() / "work" / "newer";
    fs::create_directories(older);
    fs::create_directories(newer);
    write_file(home.path() / "work" / "notes.md", "x");
    set_mtime(older, 1700000000);
    set_mtime(newer, 1700000500);
    set_mtime(home.path() / "work" / "notes.md", 1600000000);
    // Keys with padding, a trailing slash, a regular file, the root, a missing path and blanks.
    // Nothing made .codex before this, so write_file has to create parent directories.
    write_file(codex / "config.toml", "model = \"x\"\n[projects.\"  " + older.string() + "  \"]\ntrust_level = \"trusted\"\n"
                                      "[projects.\"" + newer.string() + "/\"]\n"
                                      "[projects.\"" + (home.path() / "work" / "notes.md").string() + "\"]\n"
                                      "[projects.\"/\"]\n[projects.\"/no/such/dir\"]\n[projects.\"   \"]\n");
    auto r = providers::scan_projects("codex", "~/.codex");
    ASSERT_TRUE(r) << r.error();
    // Ordered by times 1700000500, 1700000000 and 1600000000. A regular file counts here, unlike
    // in the Claude scan; the root, the missing path and the blank key are dropped.
    ASSERT_EQ(names(*r), (std::vector<std::string>{"newer", "older", "notes.md"}));
    // The path keeps its trailing slash although the name loses it, while the padding of the other
    // key is trimmed from its path.
    EXPECT_EQ((*r)[0].path, newer.string() + "/");
    EXPECT_EQ((*r)[1].path, older.string());
    EXPECT_EQ((*r)[1].lastModified, "2023-11-14T22:13:20+00:00");
}

TEST(CodexProjectScan, HomeAndConfigFailures) {
    TempHome home;
    auto r = providers::codex::scan_projects("~/nowhere");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Codex home directory not found. Tried: ~/nowhere");

    fs::create_directories(home.path() / ".codex");
    r = providers::codex::scan_projects("~/nowhere");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->empty()) << "no config.toml";

    // Valid TOML without a projects table is an empty list, not an error.
    write_file(home.path() / ".codex" / "config.toml", "[other]\nx = 1\n");
    r = providers::codex::scan_projects("~/.codex");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->empty());

    // A projects value that is no table, broken syntax and a duplicate key share one error prefix.
    for (const char* bad : {"projects = \"x\"\n", "[projects\n", "a = 1\na = 2\n"}) {
        write_file(home.path() / ".codex" / "config.toml", bad);
        r = providers::codex::scan_projects("~/.codex");
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().starts_with("Failed to parse Codex config: ")) << r.error();
    }
    // Invalid UTF-8 is reported as a read failure, apart from the parse failures above.
    write_file(home.path() / ".codex" / "config.toml", "x = \"\xff\"\n");
    r = providers::codex::scan_projects("~/.codex");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to read Codex config: ")) << r.error();
}

TEST(CodexProjectScan, TrimAndLastComponent) {
    using providers::codex::last_component;
    using korvel::trim_unicode;
    EXPECT_EQ(trim_unicode("\u00a0 \t/a/b\u3000\n"), "/a/b");
    EXPECT_EQ(trim_unicode(" \u2003 "), "");
    // Only the exact encodings count: an overlong space or a lead byte
    // before a letter is text.
    EXPECT_EQ(trim_unicode("\xc0\xa0x "), "\xc0\xa0x");
    // The literal is split because a hex escape would otherwise take the E as another digit.
    EXPECT_EQ(trim_unicode(" \xc2" "E"), "\xc2" "E");
    EXPECT_EQ(last_component("/a/b/"), "b");
    EXPECT_EQ(last_component("/a/./b/."), "b");
    EXPECT_EQ(last_component("/"), std::nullopt);
    // A path ending in ".." has no name of its own, whereas "." components are skipped, as in the
    // check that yields b.
    EXPECT_EQ(last_component("/a/.."), std::nullopt);
    EXPECT_EQ(last_component("/a/b\xff"), std::nullopt);
}
