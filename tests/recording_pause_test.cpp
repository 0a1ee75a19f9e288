// Writes that fail (a full disk, an I/O error) pause recording, and what
// failed meanwhile is recorded once writes work again, without a restart or
// a further change of its file.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <vector>

#include "app.hpp"
#include "database/sessions.hpp"
#include "recording_pause.hpp"
#include "test_support.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;
using namespace std::chrono_literals;

namespace {

std::string claude_line(const std::string& id, const fs::path& cwd, int second) {
    return R"({"type":"user","sessionId":")" + id + R"(","cwd":")" + cwd.string() +
           R"(","timestamp":"2025-03-09T10:00:0)" + std::to_string(second) +
           R"(.000Z","message":{"role":"user","content":"hello"}})" "\n";
}

// The store's own connection made to fail its writes on demand, as a full
// disk does: each insert or update of a row of its tables first calls a
// function that answers SQLITE_FULL while `full` is set.
std::atomic<bool> g_full{false};
std::atomic<std::size_t> g_refused{0};  // writes answered SQLITE_FULL

void fail_writes_on_demand(database::Store& store) {
    auto lk = store.lock_open_connection();
    ASSERT_TRUE(lk) << lk.error();
    sqlite3* db = lk->db();
    ASSERT_EQ(sqlite3_create_function(
                  db, "test_disk_full", 0, SQLITE_UTF8, nullptr,
                  [](sqlite3_context* ctx, int, sqlite3_value**) {
                      if (g_full) {
                          ++g_refused;
                          sqlite3_result_error_code(ctx, SQLITE_FULL);
                      }
                      else sqlite3_result_null(ctx);
                  },
                  nullptr, nullptr),
              SQLITE_OK);
    std::vector<std::string> tables;
    ASSERT_EQ(sqlite3_exec(
                  db, "SELECT name FROM main.sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'",
                  [](void* out, int, char** v, char**) {
                      static_cast<std::vector<std::string>*>(out)->push_back(v[0]);
                      return 0;
                  },
                  &tables, nullptr),
              SQLITE_OK);
    ASSERT_FALSE(tables.empty());
    for (const auto& t : tables)
        for (const char* op : {"INSERT", "UPDATE"}) {
            std::string sql = "CREATE TEMP TRIGGER \"test_full_" + std::string(op) + "_" + t + "\" BEFORE " + op +
                              " ON main.\"" + t + "\" BEGIN SELECT test_disk_full(); END";
            ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        }
}

class Events final : public EventEmitter {
public:
    Status emit(const std::string& event, const ojson& payload) override {
        std::lock_guard lk(mu_);
        if (event == "recording-status") statuses_.push_back(payload);
        return {};
    }
    std::vector<ojson> statuses() {
        std::lock_guard lk(mu_);
        return statuses_;
    }

private:
    std::mutex mu_;
    std::vector<ojson> statuses_;
};

std::size_t recorded_of(database::Store& store, const std::vector<fs::path>& files) {
    auto stored = database::stored_files(store, "claude-code");
    if (!stored) return 0;
    std::size_t n = 0;
    for (const auto& f : files) {
        auto it = stored->find(f.string());
        if (it != stored->end() && it->second.size == static_cast<std::int64_t>(fs::file_size(f))) ++n;
    }
    return n;
}

// The Claude Code watcher of a fresh home running over a store whose
// writes fail while g_full is set.
struct WatchedFailingStore {
    TempHome home;
    fs::path cwd = home.path() / "work" / "alpha";
    fs::path projects = home.path() / ".claude" / "projects" / "-work-alpha";
    std::shared_ptr<Events> events = std::make_shared<Events>();
    std::unique_ptr<Application> app;

    void start() {
        fs::create_directories(cwd);
        fs::create_directories(projects);
        enable_provider("claude-code", "~/.claude");
        app = setup(events);
        fail_writes_on_demand(*app->state->store);
        ASSERT_TRUE(wait_until([&] {
            auto w = app->state->watchers->get("claude-code");
            return w && w->get_status().is_running;
        }));
    }
};

}  // namespace

TEST(RecordingPause, AStoreWhoseWritesFailPausesRecordingAndWhatFailedIsRecordedOnceTheyWorkAgain) {
    WatchedFailingStore w;
    ASSERT_NO_FATAL_FAILURE(w.start());
    const fs::path &cwd = w.cwd, &projects = w.projects;
    auto& events = w.events;
    auto& app = w.app;
    auto& store = *app->state->store;

    g_refused = 0;
    g_full = true;
    std::vector<fs::path> files;
    for (int i = 0; i < 3; ++i) {
        const std::string id = "6e4d3b21-0000-4000-8000-00000000000" + std::to_string(i);
        files.push_back(projects / (id + ".jsonl"));
        write_file(files.back(), claude_line(id, cwd, i));
    }
    ASSERT_TRUE(wait_until([&] { return recording_pause().status().paused; })) << "never paused";
    EXPECT_EQ(recording_pause().status().message, "Recording paused: the disk is full");
    // The listener is told just after the status changes.
    ASSERT_TRUE(wait_until([&] { return !events->statuses().empty(); }));
    ASSERT_EQ(events->statuses().size(), 1u) << "said once, however many writes fail";
    const std::string db_dir = store.path().parent_path().string();
    EXPECT_EQ(dump_compact(events->statuses().front()),
              R"({"paused":true,"message":"Recording paused: the disk is full","reason":"disk-full","folder":")" + db_dir +
                  R"("})");
    EXPECT_EQ(recorded_of(store, files), 0u);
    // Every session's write has failed before the disk has room again, so
    // the count logged at the end is of failures that truly happened.
    ASSERT_TRUE(wait_until([&] { return g_refused >= files.size(); })) << g_refused << " writes refused";

    // Writes work again; nothing touches the files.
    g_full = false;
    EXPECT_TRUE(wait_until([&] { return recorded_of(store, files) == files.size(); }, 30s))
        << recorded_of(store, files) << " of " << files.size();
    EXPECT_TRUE(wait_until([&] { return !recording_pause().status().paused; }));
    // The listener is told just after the status changes.
    EXPECT_TRUE(wait_until([&] { return events->statuses().size() >= 2; }));
    auto seen = events->statuses();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(dump_compact(seen.back()), R"({"paused":false,"message":null,"reason":null,"folder":null})");

    // The cause is logged once, however many writes it failed, and its end
    // with their count.
    const std::string ended = "INFO Database writes work again after \"database or disk is full\" (";
    EXPECT_TRUE(wait_until([&] { return has_line_starting(log_lines("claude-code"), ended); }));
    std::size_t told = 0;
    for (const auto& line : log_lines("claude-code")) {
        if (line.rfind("ERROR Database handler error: ", 0) == 0) ++told;
        if (line.rfind(ended, 0) == 0) {
            EXPECT_TRUE(line.ends_with(" more writes failed meanwhile)")) << line;
            EXPECT_NE(line.substr(ended.size(), 2), "0 ") << line;
        }
    }
    EXPECT_EQ(told, 1u);
    app->shutdown();
}

// The one session that failed is deleted before writes work again: nothing
// is left to write, and the pause still ends once the store takes writes.
TEST(RecordingPause, APauseEndsWhenTheStoreWorksAgainAlsoWhenTheSessionThatFailedIsGone) {
    WatchedFailingStore w;
    ASSERT_NO_FATAL_FAILURE(w.start());
    const fs::path &cwd = w.cwd, &projects = w.projects;
    auto& events = w.events;
    auto& app = w.app;

    g_full = true;
    const std::string id = "6e4d3b21-0000-4000-8000-0000000000d1";
    const fs::path file = projects / (id + ".jsonl");
    write_file(file, claude_line(id, cwd, 1));
    ASSERT_TRUE(wait_until([&] { return recording_pause().status().paused; })) << "never paused";
    fs::remove(file);
    g_full = false;
    EXPECT_TRUE(wait_until([&] { return !recording_pause().status().paused; }, 40s))
        << recording_pause().status().message;
    EXPECT_TRUE(wait_until([&] { return events->statuses().size() >= 2; }));
    EXPECT_EQ(events->statuses().back()["paused"], false);
    app->shutdown();
}

// Only ~/.korvel full: the caches fail while the store records. One pause,
// naming that folder, that store writes do not end; a catch-up pass without
// a cache failure does.
TEST(RecordingPause, ACacheThatFailsWhileTheStoreWorksIsOnePauseNotAFlappingOne) {
    TempHome home;
    RecordingPause pause;
    std::vector<RecordingStatus> told;
    pause.set_listener([&](const RecordingStatus& s) { told.push_back(s); });
    const std::string full = std::string("Failed to write transcript: ") + std::strerror(ENOSPC);
    for (int round = 0; round < 5; ++round) {
        pause.cache_failed(ErrorCode::Other, full);
        pause.succeeded();
        pause.succeeded();
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], (RecordingStatus{true, "Recording paused: the disk is full", "disk-full", home.korvel().string()}));
    EXPECT_FALSE(pause.store_paused());

    // A pass in which a cache write failed again keeps it; one without ends it.
    auto mark = pause.cache_failures();
    pause.cache_failed(ErrorCode::Other, full);
    pause.pass_done(mark);
    EXPECT_TRUE(pause.status().paused);
    mark = pause.cache_failures();
    pause.pass_done(mark);
    EXPECT_FALSE(pause.status().paused);
    ASSERT_EQ(told.size(), 2u);

    // The store's own failure is shown over the cache's, and ends alone.
    pause.cache_failed(ErrorCode::Other, full);
    pause.failed(err(ErrorCode::Busy, "database is locked"), "/data");
    EXPECT_EQ(pause.status().reason, "database-busy");
    pause.succeeded();
    EXPECT_EQ(pause.status(), (RecordingStatus{true, "Recording paused: the disk is full", "disk-full", home.korvel().string()}));
}

TEST(RecordingPause, TheStatusSaysWhatFailedInItsOwnWordsAndClearsByItself) {
    RecordingPause pause;
    std::vector<RecordingStatus> told;
    pause.set_listener([&](const RecordingStatus& s) { told.push_back(s); });
    // Failures that are not the disk's pause nothing.
    pause.failed(err(ErrorCode::Constraint, "UNIQUE constraint failed"));
    pause.failed(err(ErrorCode::InvalidInput, "bad"));
    EXPECT_FALSE(pause.status().paused);
    struct Case {
        Error error;
        const char* shown;
        const char* reason;
    };
    for (const auto& c : {Case{errno_error(ENOSPC), "Recording paused: the disk is full", "disk-full"},
                          Case{errno_error(EDQUOT), "Recording paused: the disk is full", "disk-full"},
                          Case{err(ErrorCode::NoSpace, "database or disk is full"), "Recording paused: the disk is full", "disk-full"},
                          Case{errno_error(EIO), "Recording paused: Input/output error (os error 5)", "write-error"},
                          Case{err(ErrorCode::Io, "disk I/O error"), "Recording paused: disk I/O error", "write-error"},
                          Case{err(ErrorCode::Busy, "database is locked"),
                               "Recording paused: the database is in use by another program", "database-busy"}}) {
        told.clear();
        pause.failed(c.error, "/data");
        pause.failed(c.error, "/data");
        ASSERT_EQ(told.size(), 1u) << c.shown;
        EXPECT_EQ(told[0], (RecordingStatus{true, c.shown, c.reason, "/data"}));
        pause.succeeded();
        pause.succeeded();
        ASSERT_EQ(told.size(), 2u) << c.shown;
        EXPECT_FALSE(told[1].paused);
    }
    // A cache write that failed for want of space, in the converter's words.
    told.clear();
    pause.cache_failed(ErrorCode::Other, std::string("Failed to write transcript: ") + std::strerror(ENOSPC));
    pause.cache_failed(ErrorCode::Other, "Failed to parse chat: unexpected end");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].message, "Recording paused: the disk is full");
}

// A real file system that fills up: root only, as it mounts a small tmpfs
// on the database's folder and on ~/.korvel.
TEST(RecordingPause, AFullFileSystemLosesNothingWrittenWhileItWasFull) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    TempHome home;
    const fs::path db_dir = home.path() / ".config", korvel = home.korvel();
    std::vector<fs::path> mounts;
    for (const auto& dir : {db_dir, korvel}) {
        fs::create_directories(dir);
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        mounts.push_back(dir);
    }
    struct Unmount {
        std::vector<fs::path>& dirs;
        ~Unmount() {
            for (const auto& d : dirs) ::umount2(d.c_str(), MNT_DETACH);
        }
    } unmount{mounts};

    const fs::path cwd = home.path() / "work" / "alpha";
    fs::create_directories(cwd);
    const fs::path projects = home.path() / ".claude" / "projects" / "-work-alpha";
    fs::create_directories(projects);
    enable_provider("claude-code", "~/.claude");
    Headless h(home.path());
    ASSERT_TRUE(wait_until([&] { return h.request("get_claude_watcher_status")["value"]["is_running"] == true; }))
        << h.stderr_text();

    // Both file systems full to the last block.
    auto fill = [](const fs::path& dir) {
        std::ofstream f(dir / "filler", std::ios::binary);
        std::string block(4096, 'x');
        while (f.write(block.data(), static_cast<std::streamsize>(block.size())) && f.flush()) {
        }
    };
    fill(db_dir);
    fill(korvel);

    constexpr int kSessions = 20;
    std::vector<std::string> ids;
    for (int i = 0; i < kSessions; ++i) {
        ids.push_back("7f5e4c32-0000-4000-8000-0000000000" + std::string(i < 10 ? "0" : "") + std::to_string(i));
        write_file(projects / (ids.back() + ".jsonl"), claude_line(ids.back(), cwd, i % 10));
    }
    auto paused = h.wait_event("recording-status", 30s);
    ASSERT_TRUE(paused) << h.stderr_text();
    EXPECT_EQ(dump_compact((*paused)["payload"]),
              R"({"paused":true,"message":"Recording paused: the disk is full","reason":"disk-full","folder":")" +
                  db_dir.string() + R"(/com.korvel.desktop"})");
    auto count = [&] {
        auto a = h.request("execute_sql", ojson{{"sql", "SELECT count(*) AS n FROM agent_sessions"}, {"params", ojson::array()}});
        return a.value("ok", false) ? a["value"][0]["n"].get<int>() : -1;
    };
    const int while_full = count();
    EXPECT_LT(while_full, kSessions);

    fs::remove(db_dir / "filler");
    fs::remove(korvel / "filler");
    const auto back = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_until([&] { return count() == kSessions; }, 60s)) << count() << "; " << h.stderr_text();
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
    auto resumed = h.wait_event("recording-status", 30s);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(dump_compact((*resumed)["payload"]), R"({"paused":false,"message":null,"reason":null,"folder":null})");
    EXPECT_EQ(h.request("get_recording_status")["value"]["paused"], false);
    std::cout << "full disk: " << kSessions << " sessions written while full, " << while_full
              << " recorded meanwhile, all " << kSessions << " recorded " << took << " s after space came back\n";
    h.close_stdin();
    EXPECT_EQ(h.wait_exit(), 0);
}
