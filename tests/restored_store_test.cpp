// The host killed with frames in its write-ahead log, then the user puts an
// earlier copy of the store in its place (a rename of their backup, or a copy
// over the file): the log left by the kill was written for the file that was
// there before and must never be played into the restored one. A log of
// another store beside a good file neither. The host's own log, with no
// restore, is kept and played.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "database/store.hpp"
#include "store_test_util.hpp"
#include "test_support.hpp"

using namespace korvel;
using namespace korvel::test;
using namespace std::chrono_literals;

namespace {

// What the page writes while the host runs: metrics rows (the page may not
// add sessions), one statement as its SQL takes them, each row long enough
// that a few fill a page.
std::string insert_metrics(const std::string& prefix, int n) {
    std::string out = "INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at) VALUES ";
    for (int i = 0; i < n; ++i)
        out += std::string(i ? ", " : "") + "('" + prefix + std::to_string(i) + "-" + std::string(300, 'x') + "', '" +
               prefix + std::to_string(i) + "', 'claude-code', 0, 0)";
    return out;
}

// Sessions as the recorder writes them, on its own connection.
std::string insert_rows(const std::string& prefix, int n) {
    std::string out = "INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, "
                      "file_size, created_at, uploaded_at) VALUES ";
    for (int i = 0; i < n; ++i)
        out += std::string(i ? ", " : "") + "('" + prefix + std::to_string(i) + "', 'claude-code', 'p', '" + prefix +
               std::to_string(i) + "', 'f', '/" + prefix + "/" + std::string(300, 'x') + "', 1, 0, 0)";
    return out;
}

// A store closed by this program, as a host leaves it: `n` rows "<prefix>N".
void make_store(const fs::path& file, const std::string& prefix, int n) {
    database::Store s;
    ASSERT_TRUE(s.open(file));
    auto lk = s.lock_open_connection();
    ASSERT_TRUE(lk);
    char* msg = nullptr;
    ASSERT_EQ(sqlite3_exec(lk->db(), insert_rows(prefix, n).c_str(), nullptr, nullptr, &msg), SQLITE_OK) << msg;
}


long long size_or_none(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// Another store while it runs, its rows in its log only: that log copied
// beside `file`, as a backup or a sync tool's conflict would leave it.
void copy_a_running_stores_log(const fs::path& other, const fs::path& file) {
    database::Store s;
    ASSERT_TRUE(s.open(other));
    auto lk = s.lock_open_connection();
    ASSERT_TRUE(lk);
    ASSERT_EQ(sqlite3_exec(lk->db(), insert_rows("other-", 40).c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_GT(size_or_none(other.string() + "-wal"), 0);
    fs::copy_file(other.string() + "-wal", file.string() + "-wal");
}

// Which of these session ids the host's store holds, as sessions or metrics.
std::vector<std::string> held(Headless& h, const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) {
        auto a = h.request("execute_sql", ojson{{"sql", "SELECT session_id FROM agent_sessions WHERE session_id = ?1 "
                                                        "UNION SELECT session_id FROM session_metrics WHERE session_id = ?1"},
                                                {"params", ojson::array({id})}});
        EXPECT_TRUE(a.value("ok", false)) << a;
        if (a.value("ok", false) && !a["value"].empty()) out.push_back(id);
    }
    return out;
}

enum class Restore { None, RenameBackup, CopyBackupOver };

struct Case {
    const char* name;
    bool long_used;  // the store's pages are in its file; else all in its log
    Restore restore;
};

const Case kCases[] = {
    {"LongUsedNotRestored", true, Restore::None},
    {"LongUsedBackupRenamedBack", true, Restore::RenameBackup},
    {"LongUsedBackupCopiedOver", true, Restore::CopyBackupOver},
    {"YoungNotRestored", false, Restore::None},
    {"YoungBackupRenamedBack", false, Restore::RenameBackup},
    {"YoungBackupCopiedOver", false, Restore::CopyBackupOver},
};

class RestoredAfterKill : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(RestoredAfterKill, TheKilledHostsLogIsPlayedOnlyIntoItsOwnFile) {
    const Case& c = GetParam();
    TempHome home;
    const fs::path file = db_file(home), backup = home.path() / "backup.db";
    fs::create_directories(file.parent_path());
    // The user's copy: of this store once it was used for a while, or of
    // a store from elsewhere when this one is new.
    if (c.long_used) {
        ASSERT_NO_FATAL_FAILURE(make_store(file, "old-", 300));
        fs::copy_file(file, backup);
    } else {
        ASSERT_NO_FATAL_FAILURE(make_store(backup, "old-", 7));
    }
    const std::vector<std::string> old_ids{"old-0", "old-6"}, host_ids{"new-0", "new-19"};
    {
        Headless h(home.path());
        auto a = h.request("execute_sql", ojson{{"sql", insert_metrics("new-", 20)}, {"params", ojson::array()}});
        ASSERT_TRUE(a.value("ok", false)) << a << h.stderr_text();
        ASSERT_EQ(held(h, host_ids), host_ids);
        ASSERT_GT(size_or_none(file.string() + "-wal"), 0) << "the rows are in the log";
        ASSERT_EQ(::kill(h.pid(), SIGKILL), 0);
        h.wait_exit();
    }
    ASSERT_GT(size_or_none(file.string() + "-wal"), 0) << "the kill leaves the log";
    if (c.restore == Restore::RenameBackup) {
        ASSERT_EQ(::rename(backup.c_str(), file.c_str()), 0);
    }
    // Same inode, the backup's bytes: what `cp backup korvel.db` does.
    if (c.restore == Restore::CopyBackupOver) write_file(file, read_file(backup));

    Headless h(home.path());
    const ojson notice = h.request("get_store_notice")["value"];
    if (c.restore == Restore::None) {
        EXPECT_TRUE(notice.is_null()) << notice;
        EXPECT_EQ(held(h, host_ids), host_ids) << "the host's own log is played";
        if (c.long_used) {
            EXPECT_EQ(held(h, old_ids), old_ids);
        }
    } else {
        ASSERT_TRUE(notice.is_object()) << h.stderr_text();
        EXPECT_EQ(notice["kind"], "set-aside") << notice;
        EXPECT_NE(notice["message"].get<std::string>().find("was written for the file that was there before"),
                  std::string::npos)
            << notice;
        const fs::path kept = notice["keptFile"].get<std::string>();
        EXPECT_EQ(kept.parent_path(), file.parent_path());
        EXPECT_EQ(kept.filename().string().rfind("korvel.db-wal.foreign-", 0), 0u) << kept;
        EXPECT_GT(size_or_none(kept), 0) << "the log is kept, not deleted";
        EXPECT_EQ(held(h, old_ids), old_ids) << "the restored rows are there";
        EXPECT_TRUE(held(h, host_ids).empty()) << "nothing of the old log reached the restored file";
    }
    h.close_stdin();
    ASSERT_EQ(h.wait_exit(), 0) << h.stderr_text();
    EXPECT_EQ(first_column(file, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// The store moved to another folder with a link left in its place, then a
// log put beside the link (another store's, a crash's left in the old
// folder): the engine reads the log beside the file the link leads to, so
// the one beside the link is set aside at the start, never left to be
// played into a file put back in the link's place.
TEST(ForeignLog, ALogBesideALinkToTheStoreIsSetAside) {
    TempHome home;
    const fs::path file = db_file(home), moved = home.path() / "disk" / "korvel.db",
                   other = home.path() / "other" / "korvel.db";
    fs::create_directories(file.parent_path());
    fs::create_directories(moved.parent_path());
    fs::create_directories(other.parent_path());
    ASSERT_NO_FATAL_FAILURE(make_store(moved, "good-", 50));
    fs::create_symlink(moved, file);
    ASSERT_NO_FATAL_FAILURE(copy_a_running_stores_log(other, file));

    Headless h(home.path());
    const ojson notice = h.request("get_store_notice")["value"];
    ASSERT_TRUE(notice.is_object()) << h.stderr_text();
    EXPECT_EQ(notice["kind"], "set-aside") << notice;
    EXPECT_NE(notice["message"].get<std::string>().find("lies beside a link to it"), std::string::npos) << notice;
    const fs::path kept = notice["keptFile"].get<std::string>();
    EXPECT_EQ(kept.parent_path(), file.parent_path());
    EXPECT_EQ(kept.filename().string().rfind("korvel.db-wal.foreign-", 0), 0u) << kept;
    EXPECT_FALSE(fs::exists(file.string() + "-wal"));
    EXPECT_EQ(held(h, {"good-0", "good-49", "other-0"}), (std::vector<std::string>{"good-0", "good-49"}));
    h.close_stdin();
    ASSERT_EQ(h.wait_exit(), 0) << h.stderr_text();
    EXPECT_EQ(first_column(moved, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_TRUE(fs::is_symlink(file)) << "the user's link stays";
}

INSTANTIATE_TEST_SUITE_P(Store, RestoredAfterKill, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A good store closed by the host, and beside it the log a crash left to
// another store (copied with a backup, a sync tool's conflict): set aside,
// the good file used as it is.
TEST(ForeignLog, AnotherStoresLogBesideAGoodFileIsSetAside) {
    TempHome home;
    const fs::path file = db_file(home), other = home.path() / "other" / "korvel.db";
    fs::create_directories(file.parent_path());
    fs::create_directories(other.parent_path());
    ASSERT_NO_FATAL_FAILURE(make_store(file, "good-", 50));
    ASSERT_FALSE(fs::exists(file.string() + "-wal"));
    ASSERT_NO_FATAL_FAILURE(copy_a_running_stores_log(other, file));

    Headless h(home.path());
    const ojson notice = h.request("get_store_notice")["value"];
    ASSERT_TRUE(notice.is_object()) << h.stderr_text();
    EXPECT_EQ(notice["kind"], "set-aside") << notice;
    EXPECT_NE(notice["message"].get<std::string>().find("was not written for it"), std::string::npos) << notice;
    EXPECT_EQ(fs::path(notice["keptFile"].get<std::string>()).filename().string().rfind("korvel.db-wal.foreign-", 0), 0u)
        << notice;
    EXPECT_EQ(held(h, {"good-0", "good-49", "other-0"}), (std::vector<std::string>{"good-0", "good-49"}));
    h.close_stdin();
    ASSERT_EQ(h.wait_exit(), 0) << h.stderr_text();
    EXPECT_EQ(first_column(file, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}
