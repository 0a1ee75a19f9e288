// The session database held by another program, or not writable, while the
// host starts or runs: nothing holds the start or the exit, recording
// pauses and resumes by itself, and every session is recorded once the
// store can be written.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "database/store.hpp"
#include "database/store_file.hpp"
#include "store_test_util.hpp"
#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;
using namespace std::chrono_literals;

namespace {

// Another program's connection to the store, holding a write transaction
// (or, `exclusive`, the whole file) until let go.
class Holder {
public:
    Holder(const fs::path& file, bool exclusive) {
        EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
        const char* sql = exclusive ? "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; "
                                      "UPDATE korvel_migrations SET version = version;"
                                    : "BEGIN IMMEDIATE;";
        char* msg = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
        sqlite3_free(msg);
    }
    ~Holder() { let_go(); }
    void let_go() {
        if (!db_) return;
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }

private:
    sqlite3* db_ = nullptr;
};

int recorded(Headless& h, const std::string& id) {
    auto a = h.request("execute_sql", ojson{{"sql", "SELECT count(*) AS n FROM agent_sessions WHERE session_id = ?"},
                                            {"params", ojson::array({id})}});
    return a.value("ok", false) ? a["value"][0]["n"].get<int>() : -1;
}

// A store made and closed, and Claude Code's folders, as a user has them.
struct UserHome : ClaudeHome {
    UserHome() {
        database::Store s;
        EXPECT_TRUE(s.open(file));
    }
    fs::path write_session(const std::string& id) {
        fs::path f = projects / (id + ".jsonl");
        write_file(f, claude_line(id, cwd));
        return f;
    }
};

// Made read-only as a user meets it: by its mode, or (root passes modes by)
// by a read-only bind mount of it onto itself; undone by lift().
class ReadOnly {
public:
    explicit ReadOnly(fs::path p) : path_(std::move(p)) {
        struct stat st;
        ::stat(path_.c_str(), &st);
        mode_ = st.st_mode & 07777;
        if (::geteuid() == 0) {
            mounted_ = ::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                       ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
            if (!mounted_) why_ = std::string("cannot bind-mount read-only: ") + std::strerror(errno);
        } else {
            ::chmod(path_.c_str(), S_ISDIR(st.st_mode) ? 0555 : 0444);
        }
    }
    ~ReadOnly() { lift(); }
    const std::string& why_not() const { return why_; }
    void lift() {
        if (lifted_) return;
        lifted_ = true;
        if (::geteuid() == 0)
            ::umount2(path_.c_str(), MNT_DETACH);
        else
            ::chmod(path_.c_str(), mode_);
    }

private:
    fs::path path_;
    mode_t mode_ = 0;
    bool mounted_ = false, lifted_ = false;
    std::string why_;
};

}  // namespace

TEST(HeldStore, ASessionWrittenWhileAnotherProgramHoldsTheDatabasePausesRecordingUntilItLetsGo) {
    UserHome s;
    Headless h(s.home.path());
    ASSERT_TRUE(wait_until([&] { return h.request("get_claude_watcher_status")["value"]["is_running"] == true; }))
        << h.stderr_text();

    const std::string id = "8a1b2c3d-0000-4000-8000-000000000001";
    {
        Holder holder(s.file, false);
        s.write_session(id);
        auto paused = h.wait_event("recording-status", 30s);
        ASSERT_TRUE(paused) << h.stderr_text();
        EXPECT_EQ(dump_compact((*paused)["payload"]),
                  R"({"paused":true,"message":"Recording paused: the database is in use by another program",)"
                  R"("reason":"database-busy","folder":")" + s.file.parent_path().string() + R"("})");
        EXPECT_EQ(h.request("get_recording_status")["value"]["reason"], "database-busy");
    }
    // Let go: the session is recorded without a further change of its file.
    EXPECT_TRUE(wait_until([&] { return recorded(h, id) == 1; }, 40s)) << h.stderr_text();
    auto resumed = h.wait_event("recording-status", 30s);
    ASSERT_TRUE(resumed) << h.stderr_text();
    EXPECT_EQ(dump_compact((*resumed)["payload"]), R"({"paused":false,"message":null,"reason":null,"folder":null})");

    // Closing while a write waits for the held store: the host leaves.
    Holder again(s.file, false);
    s.write_session("8a1b2c3d-0000-4000-8000-000000000002");
    h.close_stdin();
    EXPECT_EQ(h.wait_exit(), 0);
}

namespace {

struct StartCase {
    const char* name;
    // The notice's "cause", and the words of it in its message.
    const char* cause;
    const char* says;
    // Makes the store unavailable; the returned function makes it available again.
    std::function<std::function<void()>(UserHome&)> hold;
};

const StartCase kStartCases[] = {
    {"HeldByAnExclusiveLock", "held", "database is locked",
     [](UserHome& s) {
         auto holder = std::make_shared<Holder>(s.file, true);
         return std::function<void()>([holder] { holder->let_go(); });
     }},
    {"ReadOnlyFile", "read-only-file", "(the file is read-only)",
     [](UserHome& s) {
         auto ro = std::make_shared<ReadOnly>(s.file);
         EXPECT_EQ(ro->why_not(), "");
         return std::function<void()>([ro] { ro->lift(); });
     }},
    {"ReadOnlyFolder", "read-only-folder", "(the folder it is in is read-only)",
     [](UserHome& s) {
         auto ro = std::make_shared<ReadOnly>(s.file.parent_path());
         EXPECT_EQ(ro->why_not(), "");
         return std::function<void()>([ro] { ro->lift(); });
     }},
};

class UnavailableAtStart : public ::testing::TestWithParam<StartCase> {};

}  // namespace

TEST_P(UnavailableAtStart, TheHostAnswersAtOnceAndRecordsOnceTheStoreOpens) {
    UserHome s;
    const std::string before = "8a1b2c3d-0000-4000-8000-0000000000b1", meanwhile = "8a1b2c3d-0000-4000-8000-0000000000b2";
    s.write_session(before);
    auto release = GetParam().hold(s);

    Headless h(s.home.path());
    ojson notice = h.request("get_store_notice")["value"];
    ASSERT_TRUE(notice.is_object()) << notice << h.stderr_text();
    EXPECT_EQ(notice["kind"], "unavailable");
    EXPECT_EQ(notice["file"], s.file.string());
    EXPECT_NE(notice["message"].get<std::string>().find("tried again in the background"), std::string::npos) << notice;
    EXPECT_EQ(notice["cause"], GetParam().cause) << notice;
    EXPECT_NE(notice["message"].get<std::string>().find(GetParam().says), std::string::npos) << notice;
    ASSERT_TRUE(wait_until([&] { return h.request("get_claude_watcher_status")["value"]["is_running"] == true; }))
        << h.stderr_text();
    s.write_session(meanwhile);

    release();
    // The notice is dropped: the event carries null.
    ASSERT_TRUE(wait_until([&] {
        for (const auto& line : h.stdout_lines())
            if (line.find("\"store-notice\"") != std::string::npos && line.find("\"payload\":null") != std::string::npos)
                return true;
        return false;
    }, 40s)) << h.stderr_text();
    EXPECT_TRUE(h.request("get_store_notice")["value"].is_null());
    EXPECT_TRUE(wait_until([&] { return recorded(h, before) == 1 && recorded(h, meanwhile) == 1; }, 40s))
        << h.stderr_text();
    h.close_stdin();
    EXPECT_EQ(h.wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Store, UnavailableAtStart, ::testing::ValuesIn(kStartCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(HeldStore, ClosingWhileTheStoreIsStillWaitedForEndsTheHost) {
    UserHome s;
    Holder holder(s.file, true);
    Headless h(s.home.path());
    EXPECT_EQ(h.request("get_store_notice")["value"]["kind"], "unavailable") << h.stderr_text();
    h.close_stdin();
    EXPECT_EQ(h.wait_exit(), 0);
}

TEST(ReadOnlyStore, AFileThatCannotBeWrittenIsJudgedAndTriedWithoutMakingItsLogOrIndex) {
    UserHome s;
    const std::vector<fs::path> companions{s.file.string() + "-wal", s.file.string() + "-shm"};
    for (const auto& c : companions) ASSERT_FALSE(fs::exists(c)) << c;
    ReadOnly ro(s.file);
    ASSERT_EQ(ro.why_not(), "");

    // What every attempt while it stays read-only does: a look, then an open.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto check = database::check_store_file(s.file);
        EXPECT_EQ(check.state, database::StoreFileState::Usable) << check.cause;
        database::Store store;
        auto opened = store.open(s.file, 0ms);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error(), "the file is read-only");
    }
    // They would keep the file's mode, and stay unwritable once it is not.
    for (const auto& c : companions) EXPECT_FALSE(fs::exists(c)) << c;

    ro.lift();
    EXPECT_EQ(database::check_store_file(s.file).state, database::StoreFileState::Usable);
    database::Store store;
    EXPECT_TRUE(store.open(s.file));
    EXPECT_TRUE(store.probe_write());
}

namespace {

fs::path wal_of(const UserHome& s) { return s.file.string() + "-wal"; }
fs::path shm_of(const UserHome& s) { return s.file.string() + "-shm"; }

// As a run while the file was read-only left them: an empty log and a sound
// index, still writable; make_unwritable gives them the read-only file's mode.
void leave_companions(const UserHome& s) {
    const fs::path wal = wal_of(s), shm = shm_of(s);
    std::string index;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(s.file.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "SELECT count(*) FROM agent_sessions", nullptr, nullptr, nullptr), SQLITE_OK);
        index = read_file(shm);
        sqlite3_close(db);
    }
    ASSERT_FALSE(index.empty());
    write_file(shm, index);
    write_file(wal, "");
}

void make_unwritable(const UserHome& s) {
    for (const auto& c : {wal_of(s), shm_of(s)}) ASSERT_EQ(::chmod(c.c_str(), 0444), 0);
}

void leave_unwritable_companions(const UserHome& s) {
    leave_companions(s);
    if (!::testing::Test::HasFatalFailure()) make_unwritable(s);
}

}  // namespace

// The look at the file cannot set them aside while another program has the
// file open; an open then would leave every write failing as read-only for
// as long as the host runs. The other program opened them while they could
// still be written (so it writes them as any user), and holds them since.
TEST(ReadOnlyStore, CompanionsThatCannotBeWrittenWhileAnotherProgramHasTheStoreOpenAreSetAsideOnceItLetsGo) {
    UserHome s;
    leave_companions(s);
    ASSERT_FALSE(HasFatalFailure());
    Holder holder(s.file, false);
    make_unwritable(s);
    ASSERT_FALSE(HasFatalFailure());
    Headless h(s.home.path(), {}, true);
    ASSERT_TRUE(wait_until([&] { return h.request("get_claude_watcher_status")["value"]["is_running"] == true; }))
        << h.stderr_text();
    const std::string id = "8a1b2c3d-0000-4000-8000-0000000000c3";
    s.write_session(id);
    holder.let_go();
    EXPECT_TRUE(wait_until([&] { return recorded(h, id) == 1; }, 40s)) << h.stderr_text();
    EXPECT_FALSE(h.request("get_recording_status")["value"]["paused"].get<bool>()) << h.stderr_text();
    const std::string later = "8a1b2c3d-0000-4000-8000-0000000000c4";
    s.write_session(later);
    EXPECT_TRUE(wait_until([&] { return recorded(h, later) == 1; }, 40s)) << h.stderr_text();
    h.close_stdin();
    EXPECT_EQ(h.wait_exit(), 0);
}

TEST(ReadOnlyStore, CompanionsThatCannotBeWrittenAndHoldNothingAreSetAsideAndTheStoreRecords) {
    UserHome s;
    leave_unwritable_companions(s);
    ASSERT_FALSE(HasFatalFailure());

    const std::string first = "8a1b2c3d-0000-4000-8000-0000000000c1", second = "8a1b2c3d-0000-4000-8000-0000000000c2";
    {
        Headless h(s.home.path(), {}, true);
        ojson notice = h.request("get_store_notice")["value"];
        ASSERT_TRUE(notice.is_object()) << notice << h.stderr_text();
        EXPECT_EQ(notice["kind"], "set-aside") << notice;
        EXPECT_EQ(notice["file"], s.file.string());
        ASSERT_TRUE(notice["keptFile"].is_string()) << notice;
        EXPECT_TRUE(fs::exists(notice["keptFile"].get<std::string>())) << notice;
        EXPECT_NE(notice["message"].get<std::string>().find("held nothing and were set aside"), std::string::npos);
        ASSERT_TRUE(wait_until([&] { return h.request("get_claude_watcher_status")["value"]["is_running"] == true; }))
            << h.stderr_text();
        s.write_session(first);
        EXPECT_TRUE(wait_until([&] { return recorded(h, first) == 1; }, 40s)) << h.stderr_text();
        EXPECT_FALSE(h.request("get_recording_status")["value"]["paused"].get<bool>());
        h.close_stdin();
        EXPECT_EQ(h.wait_exit(), 0);
    }
    // And the next start records without a notice.
    Headless h(s.home.path(), {}, true);
    EXPECT_TRUE(h.request("get_store_notice")["value"].is_null());
    ASSERT_TRUE(wait_until([&] { return h.request("get_claude_watcher_status")["value"]["is_running"] == true; }))
        << h.stderr_text();
    s.write_session(second);
    EXPECT_TRUE(wait_until([&] { return recorded(h, second) == 1 && recorded(h, first) == 1; }, 40s))
        << h.stderr_text();
    h.close_stdin();
    EXPECT_EQ(h.wait_exit(), 0);
}

namespace {

// After a kill -9 the log beside the store holds what was written last, and
// its index is there too. One that cannot be written (left by a run with
// other rights, or made with the file's mode by a program that read the
// store while the file was read-only) would make every write fail as
// read-only. The host meets it at start, or in a read-only folder where it
// cannot be set aside until the folder is writable again.
struct IndexCase {
    const char* name;
    bool folder_read_only;
};

const IndexCase kIndexCases[] = {{"AtStart", false}, {"InAReadOnlyFolderMadeWritableWhileRunning", true}};

class UnwritableIndex : public ::testing::TestWithParam<IndexCase> {};

}  // namespace

TEST_P(UnwritableIndex, BesideALogThatHoldsFramesIsSetAsideAndTheHostRecordsByItself) {
    UserHome s;
    const std::string logged = "8a1b2c3d-0000-4000-8000-0000000000d1", meanwhile = "8a1b2c3d-0000-4000-8000-0000000000d2",
                      later = "8a1b2c3d-0000-4000-8000-0000000000d3";
    {
        Headless h(s.home.path(), {}, true);
        ASSERT_TRUE(wait_until([&] { return h.request("get_claude_watcher_status")["value"]["is_running"] == true; }))
            << h.stderr_text();
        s.write_session(logged);
        ASSERT_TRUE(wait_until([&] { return recorded(h, logged) == 1; }, 40s)) << h.stderr_text();
        ASSERT_EQ(::kill(h.pid(), SIGKILL), 0);
        h.wait_exit();
    }
    struct stat st;
    ASSERT_EQ(::stat(wal_of(s).c_str(), &st), 0);
    ASSERT_GT(st.st_size, 0) << "the log holds the last session";
    ASSERT_EQ(::chmod(shm_of(s).c_str(), 0444), 0);
    std::optional<ReadOnly> folder;
    if (GetParam().folder_read_only) {
        folder.emplace(s.file.parent_path());
        ASSERT_EQ(folder->why_not(), "");
    }

    Headless h(s.home.path(), {}, true);
    ASSERT_TRUE(wait_until([&] { return h.request("get_claude_watcher_status")["value"]["is_running"] == true; }))
        << h.stderr_text();
    if (folder) {
        ojson notice = h.request("get_store_notice")["value"];
        ASSERT_TRUE(notice.is_object()) << notice << h.stderr_text();
        EXPECT_EQ(notice["cause"], "read-only-folder") << notice;
        s.write_session(meanwhile);
        folder->lift();
    } else {
        s.write_session(meanwhile);
    }
    EXPECT_TRUE(wait_until([&] { return recorded(h, logged) == 1 && recorded(h, meanwhile) == 1; }, 40s))
        << h.stderr_text();
    s.write_session(later);
    EXPECT_TRUE(wait_until([&] { return recorded(h, later) == 1; }, 40s)) << h.stderr_text();
    EXPECT_FALSE(h.request("get_recording_status")["value"]["paused"].get<bool>())
        << h.request("get_recording_status") << h.stderr_text();
    // Said so: the index set aside, and where it is kept; the log was played.
    ojson notice = h.request("get_store_notice")["value"];
    ASSERT_TRUE(notice.is_object()) << notice;
    EXPECT_EQ(notice["kind"], "set-aside") << notice;
    ASSERT_TRUE(notice["keptFile"].is_string()) << notice;
    const fs::path kept = notice["keptFile"].get<std::string>();
    EXPECT_TRUE(fs::exists(kept)) << notice;
    EXPECT_EQ(kept.filename().string().rfind("korvel.db-shm.", 0), 0u) << notice;
    for (const auto& e : fs::directory_iterator(s.file.parent_path()))
        EXPECT_NE(e.path().filename().string().rfind("korvel.db-wal.", 0), 0u) << e.path();
    h.close_stdin();
    EXPECT_EQ(h.wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(ReadOnlyStore, UnwritableIndex, ::testing::ValuesIn(kIndexCases),
                         [](const auto& p) { return std::string(p.param.name); });
