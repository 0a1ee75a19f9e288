// Damage met after the start: a statement that finds the file malformed
// takes the store out of use, sets it aside and records the sessions again
// into a new one, and says so; a damaged store that cannot be set aside (its
// folder on a read-only mount) is set aside once the folder can be written.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "database/store_file.hpp"
#include "store_test_util.hpp"
#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;
using namespace std::chrono_literals;

namespace {

// Runs statements through a connection of its own; the engine's answer.
int run(const fs::path& file, const char* text) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, text, nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc;
}

// A watched Claude Code folder with one session in it.
struct Sessions {
    fs::path cwd, projects;
    explicit Sessions(const TempHome& home)
        : cwd(home.path() / "work"), projects(home.path() / ".claude" / "projects" / "-work") {
        fs::create_directories(cwd);
        fs::create_directories(projects);
        enable_provider("claude-code", "~/.claude");
    }
    void write(const std::string& id) { write_file(projects / (id + ".jsonl"), claude_line(id, cwd)); }
};

const std::string kFirst = "6b1c2d3e-0000-4000-8000-000000000001", kSecond = "6b1c2d3e-0000-4000-8000-000000000002";

}  // namespace

TEST(DamagedWhileRunning, AMalformedFileMetByAStatementIsSetAsideAndTheSessionsRecordedAgain) {
    TempHome home;
    const fs::path file = db_file(home);
    fs::create_directories(file.parent_path());
    Sessions sessions(home);
    Headless h(home.path());
    ASSERT_TRUE(wait_until([&] { return h.request("get_claude_watcher_status")["value"]["is_running"] == true; }))
        << h.stderr_text();
    sessions.write(kFirst);
    ASSERT_TRUE(wait_until([&] { return recorded_session_ids(h) == std::vector<std::string>{kFirst}; }, 30s))
        << h.stderr_text();

    // Every page but the first ruined on disk, as a failing disk or a
    // stray write leaves them; then a write of another program, so the
    // host's connections read the file again rather than their caches.
    ASSERT_EQ(run(file, "PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
    {
        int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string junk(fs::file_size(file) - 4096, '\xff');
        ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 4096), static_cast<ssize_t>(junk.size()));
        ::close(fd);
    }
    ASSERT_EQ(run(file, "PRAGMA user_version = 7"), SQLITE_OK);

    // Any statement now meets the damage.
    (void)recorded_session_ids(h);
    auto ev = h.wait_event(database::kStoreNoticeEvent, 30s);
    ASSERT_TRUE(ev) << h.stderr_text();
    const ojson& n = (*ev)["payload"];
    EXPECT_EQ(n["kind"], "damaged") << n;
    EXPECT_NE(n["message"].get<std::string>().find("found while it was used"), std::string::npos) << n;
    EXPECT_NE(n["message"].get<std::string>().find("could not be brought back"), std::string::npos) << n;
    const auto kept = damaged_copies(file.parent_path());
    ASSERT_EQ(kept, std::vector<fs::path>{fs::path(n["keptFile"].get<std::string>())}) << n;
    EXPECT_EQ(h.request("get_store_notice")["value"], n);

    // A new store, the session from before recorded again, a new one too.
    sessions.write(kSecond);
    ASSERT_TRUE(wait_until([&] { return recorded_session_ids(h) == std::vector<std::string>{kFirst, kSecond}; }, 40s))
        << h.stderr_text();
    h.close_stdin();
    ASSERT_EQ(h.wait_exit(), 0) << h.stderr_text();
    EXPECT_EQ(first_column(file, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

TEST(DamagedWhileRunning, ADamagedStoreOnAReadOnlyMountIsSetAsideOnceTheMountIsWritable) {
    TempHome home;
    const fs::path file = db_file(home), dir = file.parent_path();
    fs::create_directories(dir);
    write_file(file, std::string(8192, 'g'));
    // A read-only mount of the folder onto itself: read-only for root too.
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "mounting is not permitted here: " << std::strerror(errno);
    struct Unmount {
        fs::path dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{dir};
    ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    Sessions sessions(home);
    sessions.write(kFirst);

    Headless h(home.path());
    const ojson stuck = h.request("get_store_notice")["value"];
    ASSERT_TRUE(stuck.is_object()) << h.stderr_text();
    EXPECT_EQ(stuck["kind"], "unusable") << stuck;
    EXPECT_NE(stuck["message"].get<std::string>().find("Make " + dir.string() + " writable"), std::string::npos)
        << stuck;
    EXPECT_TRUE(damaged_copies(dir).empty());

    ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_TRUE(wait_until([&] { return h.request("get_store_notice")["value"].value("kind", "") == "damaged"; }, 40s))
        << h.stderr_text();
    const auto kept = damaged_copies(dir);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), std::string(8192, 'g'));
    ASSERT_TRUE(wait_until([&] { return recorded_session_ids(h) == std::vector<std::string>{kFirst}; }, 40s))
        << h.stderr_text();
    h.close_stdin();
    ASSERT_EQ(h.wait_exit(), 0) << h.stderr_text();
}
