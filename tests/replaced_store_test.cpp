// The session database removed, or replaced by a rename with another store
// (a restore, a sync tool), while the host runs: nothing more goes to the
// old file, the old file's log never reaches the new one, and the sessions
// are recorded again into the file at the path.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app.hpp"
#include "database/recording.hpp"
#include "database/sessions.hpp"
#include "database/store.hpp"
#include "providers/session_file_facts.hpp"
#include "store_test_util.hpp"
#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;
using namespace std::chrono_literals;

namespace {

// Another program's store, made elsewhere and moved onto the path by a
// rename, as a restore does: a migrated file with one session of its own.
void restore_over(const fs::path& file, const fs::path& from) {
    {
        database::Store other;
        ASSERT_TRUE(other.open(from));
    }
    first_column(from, "INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size, "
                 "created_at, uploaded_at) VALUES ('restored', 'claude-code', 'p', 'restored', 'f', '/f', 1, 0, 0)");
    for (const char* suffix : {"-wal", "-shm"}) ASSERT_FALSE(fs::exists(from.string() + suffix));
    ASSERT_EQ(::rename(from.c_str(), file.c_str()), 0);
}

long long size_or_none(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

struct Case {
    const char* name;
    bool removed;
};
const Case kCases[] = {{"Removed", true}, {"ReplacedByARename", false}};

class LostStore : public ::testing::TestWithParam<Case> {};

}  // namespace

// The store itself: the first write after the change goes nowhere, and
// closing the old file leaves nothing of it to the new one.
TEST_P(LostStore, AWriteAfterTheChangeGoesNowhereAndTheOldLogStaysWithTheOldFile) {
    TempHome home;
    const fs::path file = home.path() / "store" / "korvel.db", kept = home.path() / "store" / "old.db";
    const fs::path wal = file.string() + "-wal";
    auto owned = std::make_unique<database::Store>();
    database::Store& store = *owned;
    ASSERT_TRUE(store.open(file));
    auto record = [&](const std::string& sid) {
        fs::path f = home.path() / (sid + ".jsonl");
        write_file(f, R"({"timestamp":"2025-01-01T10:00:00Z"})" "\n");
        return providers::db_helpers::insert_session_immediately(store, "claude-code", "p", sid, f, 38, std::nullopt,
                                                                  providers::db_helpers::read_session_file_facts);
    };
    ASSERT_TRUE(record("before").ok());
    ASSERT_GT(size_or_none(wal), 0) << "the session is in the log, not yet in the file";
    // The old file stays reachable under another name, as a sync tool's
    // rename or a process still holding it would keep it.
    ASSERT_EQ(::link(file.c_str(), kept.c_str()), 0);
    if (GetParam().removed)
        ASSERT_EQ(::unlink(file.c_str()), 0);
    else
        ASSERT_NO_FATAL_FAILURE(restore_over(file, home.path() / "restore.db"));

    auto after = record("after");
    ASSERT_FALSE(after.ok()) << "written into a file no longer at the path";
    EXPECT_EQ(after.error(), database::kNoConnection);
    EXPECT_TRUE(store.file_replaced());
    auto lost = store.detach_replaced();
    ASSERT_TRUE(lost.has_value());
    EXPECT_EQ(*lost, GetParam().removed ? database::Store::Lost::Removed : database::Store::Lost::Replaced);
    EXPECT_FALSE(store.is_open());
    EXPECT_FALSE(store.detach_replaced().has_value()) << "once";

    // Nothing of the old log is left to be played into what is at the path.
    EXPECT_LE(size_or_none(wal), 0);
    // The old file got its log's content: complete wherever it went.
    EXPECT_EQ(first_column(kept, "SELECT session_id FROM agent_sessions ORDER BY session_id"),
              std::vector<std::string>{"before"});
    if (!GetParam().removed) {
        EXPECT_EQ(first_column(file, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
        EXPECT_EQ(first_column(file, "SELECT session_id FROM agent_sessions"), std::vector<std::string>{"restored"});
    }

    // Opened again, the store is the file at the path.
    ASSERT_TRUE(store.open(file));
    ASSERT_TRUE(record("after").ok());
    owned.reset();
    EXPECT_EQ(first_column(file, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    const std::vector<std::string> now =
        GetParam().removed ? std::vector<std::string>{"after"} : std::vector<std::string>{"after", "restored"};
    EXPECT_EQ(first_column(file, "SELECT session_id FROM agent_sessions ORDER BY session_id"), now);
}

// The host: it notices by itself (no write needed), says so, and records
// the sessions again into the file at the path, which stays sound.
TEST_P(LostStore, TheHostNoticesSaysSoAndRecordsAgainIntoTheFileAtThePath) {
    ClaudeHome claude;
    TempHome& home = claude.home;
    const fs::path &file = claude.file, &cwd = claude.cwd, &projects = claude.projects;
    auto write_session = [&](const std::string& id) { write_file(projects / (id + ".jsonl"), claude_line(id, cwd)); };
    auto recorded = recorded_session_ids;
    const std::string first = "5a1b2c3d-0000-4000-8000-000000000001", second = "5a1b2c3d-0000-4000-8000-000000000002";

    Headless h(home.path());
    ASSERT_TRUE(wait_until([&] { return h.request("get_claude_watcher_status")["value"]["is_running"] == true; }))
        << h.stderr_text();
    write_session(first);
    ASSERT_TRUE(wait_until([&] { return recorded(h) == std::vector<std::string>{first}; }, 30s)) << h.stderr_text();

    if (GetParam().removed)
        ASSERT_EQ(::unlink(file.c_str()), 0);
    else
        ASSERT_NO_FATAL_FAILURE(restore_over(file, home.path() / "restore.db"));

    auto notice = h.wait_event("store-notice", 30s);
    ASSERT_TRUE(notice) << h.stderr_text();
    const ojson& n = (*notice)["payload"];
    EXPECT_EQ(n["kind"], "replaced") << n;
    EXPECT_EQ(n["file"], file.string());
    EXPECT_EQ(n["message"].get<std::string>().rfind(GetParam().removed
                                                        ? "The session database was removed while"
                                                        : "The session database was replaced by another file while",
                                                    0),
              0u)
        << n;
    EXPECT_EQ(h.request("get_store_notice")["value"], n);

    write_session(second);
    std::vector<std::string> expected{first, second};
    if (!GetParam().removed) expected.push_back("restored");
    ASSERT_TRUE(wait_until([&] { return recorded(h) == expected; }, 40s)) << h.stderr_text();
    h.close_stdin();
    ASSERT_EQ(h.wait_exit(), 0);

    EXPECT_EQ(first_column(file, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(first_column(file, "SELECT session_id FROM agent_sessions ORDER BY session_id"), expected);
}

INSTANTIATE_TEST_SUITE_P(Store, LostStore, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Moved to another folder (another disk: a copy, then the original
// removed) with a link left at the path, while the host has changes that
// are only in its log: they are kept, in the moved file, which is used from
// then on, and the notice says so. The link is made at once, or only once
// the host has seen the path empty (a move by hand, or a slow script).
struct MoveCase {
    const char* name;
    bool link_after_seen;
};

class MovedStore : public ::testing::TestWithParam<MoveCase> {};

TEST_P(MovedStore, WhatWasWrittenBeforeAMoveBehindALinkIsKeptInTheMovedFile) {
    TempHome home;
    const fs::path file = db_file(home), cwd = home.path() / "work",
                   projects = home.path() / ".claude" / "projects" / "-work", moved = home.path() / "disk" / "korvel.db";
    fs::create_directories(file.parent_path());
    fs::create_directories(moved.parent_path());
    fs::create_directories(cwd);
    fs::create_directories(projects);
    enable_provider("claude-code", "~/.claude");
    const std::string first = "5a1b2c3d-0000-4000-8000-000000000011", second = "5a1b2c3d-0000-4000-8000-000000000012";
    auto ids = recorded_session_ids;

    Headless h(home.path());
    ASSERT_TRUE(wait_until([&] { return h.request("get_claude_watcher_status")["value"]["is_running"] == true; }))
        << h.stderr_text();
    write_file(projects / (first + ".jsonl"), claude_line(first, cwd));
    ASSERT_TRUE(wait_until([&] { return ids(h) == std::vector<std::string>{first}; }, 30s)) << h.stderr_text();
    // A change no session file can bring back, in the log only.
    auto a = h.request("execute_sql", ojson{{"sql", "INSERT INTO session_metrics (id, session_id, provider, timestamp, "
                                                    "created_at) VALUES ('kept', 'kept', 'claude-code', 0, 0)"},
                                            {"params", ojson::array()}});
    ASSERT_TRUE(a.value("ok", false)) << a;
    ASSERT_GT(size_or_none(file.string() + "-wal"), 0);

    fs::copy_file(file, moved);
    ASSERT_EQ(::unlink(file.c_str()), 0);
    if (GetParam().link_after_seen) {
        ASSERT_TRUE(wait_until([&] {
            return !h.request("execute_sql", ojson{{"sql", "SELECT 1"}, {"params", ojson::array()}}).value("ok", true);
        }, 30s)) << h.stderr_text();
        ASSERT_FALSE(fs::exists(fs::symlink_status(file))) << "no new store started at once where the link goes";
    }
    fs::create_symlink(moved, file);

    auto ev = h.wait_event("store-notice", 30s);
    ASSERT_TRUE(ev) << h.stderr_text();
    const ojson& n = (*ev)["payload"];
    EXPECT_EQ(n["kind"], "replaced") << n;
    EXPECT_NE(n["message"].get<std::string>().find("was moved to " + moved.string()), std::string::npos) << n;
    EXPECT_NE(n["message"].get<std::string>().find("Everything written before the move was kept"), std::string::npos)
        << n;
    // Sessions and the metrics row, as the host reads them.
    auto all = [&] {
        auto v = ids(h);
        auto m = h.request("execute_sql", ojson{{"sql", "SELECT session_id FROM session_metrics"}, {"params", ojson::array()}});
        if (m.value("ok", false))
            for (const auto& r : m["value"]) v.push_back(r["session_id"].get<std::string>());
        std::sort(v.begin(), v.end());
        return v;
    };
    const std::vector<std::string> before{first, "kept"};
    ASSERT_TRUE(wait_until([&] { return all() == before; }, 30s)) << h.stderr_text();
    write_file(projects / (second + ".jsonl"), claude_line(second, cwd));
    const std::vector<std::string> after{first, second, "kept"};
    ASSERT_TRUE(wait_until([&] { return all() == after; }, 40s)) << h.stderr_text();
    h.close_stdin();
    ASSERT_EQ(h.wait_exit(), 0) << h.stderr_text();

    EXPECT_EQ(first_column(moved, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(first_column(moved, "SELECT session_id FROM agent_sessions ORDER BY session_id"),
              (std::vector<std::string>{first, second}));
    EXPECT_EQ(first_column(moved, "SELECT session_id FROM session_metrics"), std::vector<std::string>{"kept"});
    EXPECT_LE(size_or_none(file.parent_path() / "korvel.db-wal"), 0) << "nothing left in a log in the old folder";
}

INSTANTIATE_TEST_SUITE_P(Store, MovedStore,
                         ::testing::Values(MoveCase{"LinkedAtOnce", false}, MoveCase{"LinkedOnceSeenEmpty", true}),
                         [](const auto& p) { return std::string(p.param.name); });

namespace {

// The store notices the host sends, as the window would take them.
class Notices final : public EventEmitter {
public:
    Status emit(const std::string& event, const ojson& payload) override {
        std::lock_guard lk(mu_);
        if (event == database::kStoreNoticeEvent && payload.is_object()) kinds_.push_back(payload.value("kind", ""));
        return {};
    }
    bool seen(const std::string& kind) {
        std::lock_guard lk(mu_);
        return std::find(kinds_.begin(), kinds_.end(), kind) != kinds_.end();
    }

private:
    std::mutex mu_;
    std::vector<std::string> kinds_;
};

// What another program reads of the file at `path` as it opens it:
// the integrity check's first line, then the session ids, or the error.
std::vector<std::string> read_as_another_program(const fs::path& path) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        out.push_back(std::string("open: ") + sqlite3_errmsg(db));
        sqlite3_close(db);
        return out;
    }
    for (const char* sql : {"PRAGMA integrity_check(1)", "SELECT session_id FROM agent_sessions ORDER BY session_id"}) {
        char* msg = nullptr;
        int rc = sqlite3_exec(
            db, sql,
            [](void* o, int, char** v, char**) {
                static_cast<std::vector<std::string>*>(o)->push_back(v[0] ? v[0] : "NULL");
                return 0;
            },
            &out, &msg);
        if (rc != SQLITE_OK) out.push_back(std::string(sql) + ": " + (msg ? msg : sqlite3_errstr(rc)));
        sqlite3_free(msg);
    }
    sqlite3_close(db);
    return out;
}

// true: checkpointed once before the last session, so that the log holds
// only a few pages of a file that has the rest, as a long-used store's does.
class SecondReader : public ::testing::TestWithParam<bool> {};

}  // namespace

// A restore renamed over the store while the host runs, then another
// program (a database browser, a backup tool) opening the file as soon as
// the host has said it noticed: the host's look every few seconds is put
// off here, so the notice can come only from the folder's watch. It must
// come at once, with the old file's log let go, so that the reader gets
// the restored file as it is, and not the host's old pages played over it.
TEST_P(SecondReader, AStoreReplacedWhileRunningIsLetGoAtOnceAndAnotherProgramReadsTheNewFileAsItIs) {
    ClaudeHome claude;
    TempHome& home = claude.home;
    const fs::path &file = claude.file, &cwd = claude.cwd, &projects = claude.projects;
    auto notices = std::make_shared<Notices>();
    SetupOptions options;
    options.store_look_every = std::chrono::hours(1);
    auto app = setup(notices, std::move(options));
    database::Store& store = *app->state->store;
    ASSERT_TRUE(store.is_open());
    ASSERT_TRUE(wait_until([&] {
        auto w = app->state->watchers->get("claude-code");
        return w && w->get_status().is_running;
    }));
    auto record = [&](const std::string& id) {
        const fs::path f = projects / (id + ".jsonl");
        write_file(f, claude_line(id, cwd));
        return wait_until([&] {
            auto stored = database::stored_files(store, "claude-code");
            return stored && stored->count(f.string());
        }, 30s);
    };
    ASSERT_TRUE(record("5a1b2c3d-0000-4000-8000-000000000021"));
    if (GetParam()) {
        app->checkpoint_store();
        ASSERT_TRUE(record("5a1b2c3d-0000-4000-8000-000000000022"));
    }
    ASSERT_GT(size_or_none(file.string() + "-wal"), 0) << "the last session is in the log only";

    ASSERT_NO_FATAL_FAILURE(restore_over(file, home.path() / "restore.db"));
    EXPECT_TRUE(wait_until([&] { return notices->seen("replaced"); }, 30s))
        << "the replacement was not noticed before the look";
    // The host records its sessions into the new file from now on: the
    // restored row is there among them, and the file is sound.
    const auto read = read_as_another_program(file);
    ASSERT_FALSE(read.empty());
    EXPECT_EQ(read.front(), "ok") << ::testing::PrintToString(read);
    EXPECT_NE(std::find(read.begin(), read.end(), "restored"), read.end()) << ::testing::PrintToString(read);
    app->shutdown();
    EXPECT_EQ(first_column(file, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    const auto kept = first_column(file, "SELECT session_id FROM agent_sessions WHERE session_id = 'restored'");
    EXPECT_EQ(kept, std::vector<std::string>{"restored"});
}

INSTANTIATE_TEST_SUITE_P(Store, SecondReader, ::testing::Bool(),
                         [](const auto& p) { return std::string(p.param ? "LongUsedStore" : "YoungStore"); });
