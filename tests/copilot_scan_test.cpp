/*
 * Checks which projects a Copilot scan lists and which modification time each one carries. Trusted
 * folders from the configuration come first; without usable ones, the session directory stands in
 * as a single project. File times are set by hand where an exact result is expected, and otherwise
 * the time is bracketed by readings taken before and after the scan. The tests create a TempHome
 * before scanning because `~` and the configuration are looked up there.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include "providers/github_copilot/scan.hpp"
#include "test_support.hpp"
#include "util/timestamp.hpp"

using namespace korvel;
using korvel::providers::github_copilot::scan_projects;
using korvel::test::TempHome;
using korvel::test::write_file;
namespace fs = std::filesystem;

namespace {

// `utime` follows symbolic links, so this helper cannot set the time of a link itself.
void set_mtime(const fs::path& p, std::time_t secs) {
    struct utimbuf t {secs, secs};
    if (::utime(p.c_str(), &t) != 0) throw std::runtime_error("utime failed");
}

// Takes the list as raw JSON. The configuration is written below the user's home even when a test
// scans a Copilot directory elsewhere.
void trust(const TempHome& home, const std::string& folders_json) {
    write_file(home.path() / ".copilot" / "config.json", R"({"trusted_folders":)" + folders_json + "}");
}

// An RFC 3339 text made now lies between two texts taken around the call.
bool is_recent(const std::string& t, const std::string& before, const std::string& after) {
    // The first 16 characters reach to the minute, as in `2023-11-14T22:13`. Their fixed width
    // makes text order equal time order while the offset is the same. The full form with seconds
    // and offset has at least 25 characters.
    return t.size() >= 25 && t.substr(0, 16) >= before.substr(0, 16) && t.substr(0, 16) <= after.substr(0, 16);
}

}  // namespace

TEST(CopilotScan, TrustedFoldersAreTheProjectsInConfigurationOrder) {
    TempHome home;
    fs::create_directories(home.path() / ".copilot" / "history-session-state");
    // A session file is present to show that it adds no project of its own when trusted folders
    // are found.
    write_file(home.path() / ".copilot" / "history-session-state" / "session_a.json", "{}");
    fs::create_directories(home.path() / "work");
    set_mtime(home.path() / "work", 1700000000);
    trust(home, R"(["~/work", "/nonexistent-korvel/app", "/", "/other/app/"])");

    std::string before = format_rfc3339(now_utc());
    auto r = scan_projects("~/.copilot");
    std::string after = format_rfc3339(now_utc());
    ASSERT_TRUE(r) << r.error();
    // Four folders are configured and three are listed, because `/` has no last component to serve
    // as a name.
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].name, "work");
    EXPECT_EQ((*r)[0].path, (home.path() / "work").string());
    EXPECT_EQ((*r)[0].lastModified, "2023-11-14T22:13:20+00:00");
    EXPECT_EQ((*r)[1].name, "app");  // deleted folder: still listed, with the current time
    EXPECT_EQ((*r)[1].path, "/nonexistent-korvel/app");
    EXPECT_TRUE(is_recent((*r)[1].lastModified, before, after)) << (*r)[1].lastModified;
    EXPECT_EQ((*r)[2].name, "app");  // duplicates stay; "/" is passed over
    EXPECT_EQ((*r)[2].path, "/other/app/");
}

TEST(CopilotScan, WithoutTrustedFoldersTheSessionDirectoryIsOnePseudoProject) {
    TempHome home;
    auto dir = home.path() / "copilot-home" / "history-session-state";
    fs::create_directories(dir);
    write_file(dir / "session_a.json", "{}");
    write_file(dir / "notes.txt", "x");
    // The newest entry gives the project its time, whatever its kind: the text file at 1750000000
    // wins over the session file at 1700000000.
    set_mtime(dir / "session_a.json", 1700000000);
    set_mtime(dir / "notes.txt", 1750000000);
    fs::create_symlink("/nonexistent-target", dir / "dangling");  // its own time counts
    // The link's own time is set into the past. Left at its creation time, it would be the newest
    // entry and hide the time of `notes.txt`.
    struct timespec ts[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "dangling").c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);

    auto r = scan_projects((home.path() / "copilot-home").string());
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].name, "copilot-sessions");
    EXPECT_EQ((*r)[0].path, dir.string());
    EXPECT_EQ((*r)[0].lastModified, "2025-06-15T15:06:40+00:00");

    // A configuration that trusts nothing, or is broken, gives the same.
    trust(home, "[]");
    auto r2 = scan_projects((home.path() / "copilot-home").string());
    ASSERT_TRUE(r2);
    EXPECT_EQ((*r2)[0].name, "copilot-sessions");
    // A configuration that cannot be parsed does not fail the scan; it is treated like one without
    // folders.
    write_file(home.path() / ".copilot" / "config.json", "{broken");
    auto r3 = scan_projects((home.path() / "copilot-home").string());
    ASSERT_TRUE(r3);
    ASSERT_EQ(r3->size(), 1u);
    EXPECT_EQ((*r3)[0].name, "copilot-sessions");
}

TEST(CopilotScan, EmptySessionDirectoryCarriesTheCurrentTime) {
    TempHome home;
    fs::create_directories(home.path() / ".copilot" / "history-session-state");
    // With no entry to take a time from, the scan uses the moment it runs.
    std::string before = format_rfc3339(now_utc());
    auto r = scan_projects("~/.copilot");
    std::string after = format_rfc3339(now_utc());
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_TRUE(is_recent((*r)[0].lastModified, before, after)) << (*r)[0].lastModified;
}

TEST(CopilotScan, HomeCandidatesAndMissingDirectories) {
    TempHome home;
    // Neither the setting nor ~/.copilot exists: the setting is quoted as given.
    auto none = scan_projects("~/nowhere");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "GitHub Copilot home directory not found. Tried: ~/nowhere");
    EXPECT_FALSE(scan_projects(""));

    // Missing setting falls back to ~/.copilot, which has no session directory.
    fs::create_directories(home.path() / ".copilot");
    // The directory given does not exist, so `~/.copilot` is used. Lacking a session directory, it
    // yields an empty list and not an error, and once that directory is created it counts as one
    // project.
    auto fallback = scan_projects("/nonexistent-korvel");
    ASSERT_TRUE(fallback) << fallback.error();
    EXPECT_TRUE(fallback->empty());
    fs::create_directories(home.path() / ".copilot" / "history-session-state");
    auto with_dir = scan_projects("/nonexistent-korvel");
    ASSERT_TRUE(with_dir);
    EXPECT_EQ(with_dir->size(), 1u);
}

TEST(CopilotScan, ASessionDirectoryThatCannotBeListedFailsTheScan) {
    // Permission bits do not hold back root, so the test depends on running without those rights.
    // Declared before the home, this object also outlives it.
    korvel::test::Unprivileged user;
    TempHome home;
    const fs::path dir = home.path() / ".copilot" / "history-session-state";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::none);
    auto unreadable = scan_projects("~/.copilot");
    // Restored before the assertion, which may leave the test early, so that the directory can be
    // listed again when the home is cleaned up.
    fs::permissions(dir, fs::perms::owner_all);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().rfind("Failed to read session directory: ", 0), 0u) << unreadable.error();
}
