/*
 * Runs the OpenCode project and history scans against storage trees built under a temporary home
 * directory. The project tests set up the places where storage may lie, then check which one is
 * found, which projects are listed and how their times order them. The history test copies a
 * fixture tree, adds a session that cannot be converted, and compares the cached transcript, the
 * session's fields and the log with what is expected. Both scans are also run with a plain file
 * where a directory belongs, which must fail with the exact error text. The temporary home comes
 * first in each test, since the paths and the "~" texts depend on it.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>

#include "opencode_test_util.hpp"
#include "providers/opencode/scan.hpp"
#include "providers/history_import.hpp"
#include "providers/session_scanner.hpp"
#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;
namespace oc = korvel::providers::opencode;
namespace scanner = korvel::providers::session_scanner;

namespace {

// Lies in the source tree, so the history test copies the storage before it changes times or adds
// records.
const fs::path kFixture = fs::path(KORVEL_SOURCE_DIR) / "tests" / "fixtures" / "opencode";

// XDG_DATA_HOME for one test.
class DataHome {
public:
    // Null removes the variable for the object's lifetime. The old value is copied first, because
    // the pointer from getenv may not outlive the change.
    explicit DataHome(const char* value) {
        if (const char* v = std::getenv("XDG_DATA_HOME")) old_ = v;
        if (value)
            ::setenv("XDG_DATA_HOME", value, 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }
    // Objects in one scope are destroyed in reverse order, so with two of them the later one puts
    // back what the earlier one had set, and the earlier one then restores the original.
    ~DataHome() {
        if (old_)
            ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }

private:
    // Empty when the variable was not set at all, which is different from being set to an empty
    // text.
    std::optional<std::string> old_;
};

// Sets access and modification time to the same whole second. It returns void because ASSERT_EQ
// needs that.
void set_mtime(const fs::path& p, std::int64_t sec) {
    timespec t[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0) << p;
}

// Keeps the order of the list, so comparing the names checks the sorting too.
std::vector<std::string> names(const std::vector<ProjectInfo>& v) {
    std::vector<std::string> out;
    for (const auto& p : v) out.push_back(p.name);
    return out;
}

}  // namespace

TEST(OpenCodeProjectScan, FindsTheStorageAmongTheCandidates) {
    TempHome home;
    DataHome unset(nullptr);
    const fs::path share = home.path() / ".local" / "share" / "opencode";
    // ~/.opencode and the data directory lead to the same place: tried once.
    EXPECT_EQ(oc::storage_candidates("~/.opencode"), (std::vector<fs::path>{home.path() / ".opencode", share}));
    // With no storage in either place the scan succeeds with an empty list; it is not an error.
    EXPECT_EQ(oc::find_storage("~/.opencode"), std::nullopt);
    auto none = oc::scan_projects("~/.opencode");
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());
    // An empty home text is no candidate (it would be the current directory).
    EXPECT_EQ(oc::storage_candidates("").size(), 1u);

    // This candidate now exists but holds no storage, so the search must go on to the next one.
    fs::create_directories(home.path() / ".opencode");
    OpenCodeTree(share / "storage").project("p", home.path().string());
    EXPECT_EQ(oc::find_storage("~/.opencode"), share / "storage");

    // XDG_DATA_HOME elsewhere, with no storage in the other places.
    fs::remove_all(share);
    const fs::path xdg = home.path() / "xdg";
    OpenCodeTree(xdg / "opencode" / "storage").project("p", home.path().string());
    DataHome set(xdg.c_str());
    auto r = oc::scan_projects("~/nowhere");
    ASSERT_TRUE(r) << r.error();
    // The project takes its name from the last component of its worktree. The home itself serves
    // as worktree because it is sure to exist.
    EXPECT_EQ(names(*r), std::vector<std::string>{home.path().filename().string()});
}

TEST(OpenCodeProjectScan, ProjectTimesNamesAndOrder) {
    TempHome home;
    DataHome unset(nullptr);
    const fs::path data = home.path() / "oc";
    OpenCodeTree tree(data / "storage");
    for (const char* d : {"recent", "plain", "old"}) fs::create_directories(home.path() / "w" / d);
    // Its own time is old, its session ends later: the session counts.
    tree.project("a", (home.path() / "w" / "recent").string(), {{"updated", 1600000000000}});
    tree.session("a", "s");
    tree.message("s", "m", "user", {{"created", 1700000000000}});
    tree.text_part("m", "x", "hi", 1);
    // No times and no sessions: the worktree's modification time.
    tree.project("b", (home.path() / "w" / "plain").string());
    // 1650000000 seconds is the 2022-04-15T05:20:00 expected below.
    set_mtime(home.path() / "w" / "plain", 1650000000);
    // An unusable first time is not replaced by the next one.
    tree.project("c", (home.path() / "w" / "old").string(), {{"updated", INT64_MAX}, {"created", 1750000000000}});
    // 1000 seconds is 16 minutes 40 past the epoch, which puts this project last. Had the created
    // time been used instead, it would have come first.
    set_mtime(home.path() / "w" / "old", 1000);
    // Missing worktree, and the root: not listed.
    tree.project("d", (home.path() / "w" / "gone").string());
    tree.project("e", "/");
    // A session that does not convert is passed over.
    tree.session("b", "broken");
    // An unclosed brace. Project b must still be listed, with its worktree's time.
    tree.raw("message/broken/m.json", "{");

    auto r = oc::scan_projects(data.string());
    ASSERT_TRUE(r) << r.error();
    // Newest first. ASSERT, because the lines below index three entries.
    ASSERT_EQ(names(*r), (std::vector<std::string>{"recent", "plain", "old"}));
    EXPECT_EQ((*r)[0].lastModified, "2023-11-14T22:13:20+00:00");
    EXPECT_EQ((*r)[0].path, (home.path() / "w" / "recent").string());
    EXPECT_EQ((*r)[1].lastModified, "2022-04-15T05:20:00+00:00");
    EXPECT_EQ((*r)[2].lastModified, "1970-01-01T00:16:40+00:00");

    // The start-up's list: the same projects, converting nothing.
    auto listed = oc::list_projects(data.string());
    ASSERT_TRUE(listed) << listed.error();
    // Without converting sessions, "recent" has only its own time, 1600000000000 ms, and falls
    // behind "plain" with 1650000000 s.
    EXPECT_EQ(names(*listed), (std::vector<std::string>{"plain", "recent", "old"}));

    fs::remove_all(tree.root() / "project");
    tree.raw("project", "not a directory");
    auto bad = oc::scan_projects(data.string());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Failed to get OpenCode projects: Failed to read project directory: Not a directory (os error 20)");
}

TEST(OpenCodeHistoryScan, RecordsEverySessionThroughTheCache) {
    TempHome home;
    const fs::path base = home.path() / "oc";
    copy_tree(kFixture / "storage", base / "storage");
    // The nanoseconds must survive into the session's end time, expected below as
    // 22:23:20.124456789, one millisecond after this. Counted from the start at 22:13:20 that is
    // 600124 whole milliseconds.
    timespec t[2] = {{1700000600, 123456789}, {1700000600, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (base / "storage/message/ses_golden/msg_3.json").c_str(), t, 0), 0);
    OpenCodeTree tree(base / "storage");
    tree.session("proj_golden", "ses_broken");
    // Valid JSON but without a role, so the message is refused and its session left out.
    tree.raw("message/ses_broken/m.json", R"({"id":"m"})");

    auto r = korvel::providers::history_import::scan_all_sessions("opencode", "~/oc");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 2u);
    // The order of the two sessions is not relied on; they are told apart by id.
    const auto& s = (*r)[0].session_id == "ses_golden" ? (*r)[0] : (*r)[1];
    const auto& e = (*r)[0].session_id == "ses_golden" ? (*r)[1] : (*r)[0];
    const fs::path cached = home.korvel() / "cache" / "opencode" / "ses_golden.jsonl";
    // The transcript must match the fixture byte for byte.
    EXPECT_EQ(read_file(cached), read_file(kFixture / "ses_golden.jsonl"));
    EXPECT_EQ(dump_compact(scanner::to_json(s)),
              ojson({{"provider", "opencode"},
                     {"project_name", "golden-app"},
                     {"session_id", "ses_golden"},
                     {"file_path", cached.string()},
                     {"file_name", "ses_golden.jsonl"},
                     {"session_start_time", "2023-11-14T22:13:20Z"},
                     {"session_end_time", "2023-11-14T22:23:20.124456789Z"},
                     {"duration_ms", 600124},
                     {"file_size", fs::file_size(cached)},
                     {"content", nullptr},
                     {"cwd", "/home/u/golden-app"},
                     {"project_hash", nullptr}})
                  .dump());
    // A session that yields no content is still recorded, with size 0 and no start time.
    EXPECT_EQ(e.session_id, "ses_empty");
    EXPECT_EQ(e.file_size, 0u);
    EXPECT_EQ(e.session_start_time, std::nullopt);

    auto lines = log_lines("opencode");
    // One warning for the broken session and one closing line, whose count of 2 leaves that
    // session out.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("WARN Failed to parse OpenCode session ses_broken: Failed to parse session with "
                                     "OpenCode parser: Failed to parse message JSON: "))
        << lines[0];
    EXPECT_EQ(lines[1], "INFO 📊 Found 2 OpenCode sessions");

    // One project whose sessions cannot be listed fails the whole scan.
    fs::remove_all(base / "storage" / "session" / "proj_golden");
    // The directory had to go first, since a plain file now takes its path.
    tree.raw("session/proj_golden", "x");
    auto bad = korvel::providers::history_import::scan_all_sessions("opencode", "~/oc");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Failed to get sessions for project proj_golden: Failed to read session directory: Not a "
                           "directory (os error 20)");
}
