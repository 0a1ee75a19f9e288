// The recording lane: a file that takes long to read never holds up the
// others, and stopping ends its read.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>

#include "database/recording_lane.hpp"
#include "database_test_support.hpp"
#include "providers/session_file_facts.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;
using providers::db_helpers::FactsLimits;
using providers::db_helpers::FactsReader;
using providers::db_helpers::ObservedSession;
using providers::db_helpers::RecordingLane;
using providers::db_helpers::SessionFileFacts;

namespace {

std::string line(int sec, const std::string& cwd = "") {
    std::string s = R"({"type":"user","timestamp":"2025-01-01T10:00:)" + std::string(sec < 10 ? "0" : "") +
                    std::to_string(sec) + "Z\"";
    if (!cwd.empty()) s += R"(,"cwd":")" + cwd + "\"";
    return s + "}\n";
}

// Files whose name starts with "slow" read like ones on a stalled disk:
// the read goes on until the gate opens, asking the stop between reads as
// the real reader does. Other files are read for real.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int holding = 0;
    int quick_reads = 0, full_reads = 0;
    std::vector<std::string> full_order;

    FactsReader reader() {
        return [this](const std::string& provider, const fs::path& path, const FactsLimits& limits) {
            if (path.filename().string().rfind("slow", 0) == 0) {
                std::unique_lock lk(mu);
                const bool full = limits.max_read == FactsLimits{}.max_read;
                ++(full ? full_reads : quick_reads);
                if (full) full_order.push_back(path.stem().string());
                ++holding;
                cv.notify_all();
                while (!open) {
                    if (limits.stop && limits.stop()) {
                        --holding;
                        cv.notify_all();
                        SessionFileFacts f;
                        f.unfinished = true;
                        return f;
                    }
                    cv.wait_for(lk, std::chrono::milliseconds(2));
                }
                --holding;
                cv.notify_all();
            }
            return providers::db_helpers::read_session_file_facts(provider, path, limits);
        };
    }
    void let_go() {
        std::lock_guard lk(mu);
        open = true;
        cv.notify_all();
    }
    bool wait_holding(int n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(20), [&] { return holding == n; });
    }
    int count(int Gate::*field) {
        std::lock_guard lk(mu);
        return this->*field;
    }
};

class Lane : public StoreTest {
protected:
    RecordingLane::Options options() {
        RecordingLane::Options o;
        o.quick_time = std::chrono::milliseconds(5);
        o.read = gate.reader();
        return o;
    }
    ObservedSession session(const std::string& id, const std::string& text = "") {
        fs::path p = home.path() / "sessions" / (id + ".jsonl");
        write_file(p, text.empty() ? line(1, "/w/" + id) + line(7) : text);
        return {"claude-code", "proj", id, p, fs::file_size(p), std::nullopt};
    }
    ojson row(const std::string& id) {
        auto rows = sql("SELECT file_size, session_start_time, session_end_time, cwd FROM agent_sessions WHERE session_id = ?",
                        {id});
        return rows.empty() ? ojson() : rows[0];
    }
    bool recorded(const std::string& id) { return !row(id).is_null(); }
    static bool all_ok(const std::vector<Status>& v) {
        return std::all_of(v.begin(), v.end(), [](const Status& s) { return s.ok(); });
    }

    Gate gate;
};

}  // namespace

TEST_F(Lane, OtherFilesAreRecordedWhileASlowOneIsRead) {
    RecordingLane lane(shared_store, options());
    auto slow = session("slow-1"), a = session("a"), b = session("b");
    // Returns although the slow file's read never ends by itself.
    EXPECT_TRUE(all_ok(lane.record({slow, a})));
    EXPECT_TRUE(recorded("a"));
    EXPECT_FALSE(recorded("slow-1"));
    ASSERT_TRUE(gate.wait_holding(1));
    EXPECT_EQ(lane.slow_files(), 1u);

    // Later batches do not wait for it either.
    EXPECT_TRUE(all_ok(lane.record({b})));
    EXPECT_TRUE(recorded("b"));
    EXPECT_EQ(row("b")["cwd"], "/w/b");
    EXPECT_FALSE(recorded("slow-1"));

    gate.let_go();
    ASSERT_TRUE(wait_until([&] { return recorded("slow-1") && lane.slow_files() == 0; }));
    auto r = row("slow-1");
    EXPECT_EQ(r["cwd"], "/w/slow-1");
    EXPECT_EQ(r["session_end_time"].get<std::int64_t>() - r["session_start_time"].get<std::int64_t>(), 6000);
    EXPECT_EQ(gate.count(&Gate::quick_reads), 1);
    EXPECT_EQ(gate.count(&Gate::full_reads), 1);
}

TEST_F(Lane, ReportsOfAFileBeingReadMergeIntoOneMoreReading) {
    RecordingLane lane(shared_store, options());
    auto s = session("slow-grow");
    EXPECT_TRUE(all_ok(lane.record({s})));
    ASSERT_TRUE(gate.wait_holding(1));
    for (int i = 8; i < 10; ++i) {
        std::ofstream(s.file_path, std::ios::app) << line(i);
        s.file_size = fs::file_size(s.file_path);
        EXPECT_TRUE(all_ok(lane.record({s})));
    }
    EXPECT_EQ(gate.count(&Gate::quick_reads), 1);  // merged: not read on the recording thread again
    gate.let_go();
    ASSERT_TRUE(wait_until([&] { return lane.slow_files() == 0; }));
    auto r = row("slow-grow");
    EXPECT_EQ(r["file_size"], s.file_size);
    EXPECT_EQ(r["session_end_time"].get<std::int64_t>() - r["session_start_time"].get<std::int64_t>(), 8000);
    EXPECT_EQ(gate.count(&Gate::full_reads), 2);  // the first report, then the last of the merged ones

    // Once known to need a long read, the file's next report goes straight to the slow readers.
    EXPECT_TRUE(all_ok(lane.record({s})));
    ASSERT_TRUE(wait_until([&] { return gate.count(&Gate::full_reads) == 3 && lane.slow_files() == 0; }));
    EXPECT_EQ(gate.count(&Gate::quick_reads), 1);
}

TEST_F(Lane, WhenTheSlowReadersAreFullAFileIsRecordedWithoutItsTiming) {
    auto o = options();
    o.slow_readers = 1;
    o.slow_files = 1;
    RecordingLane lane(shared_store, o);
    EXPECT_TRUE(all_ok(lane.record({session("slow-1")})));
    ASSERT_TRUE(gate.wait_holding(1));
    EXPECT_TRUE(all_ok(lane.record({session("slow-2")})));
    auto r = row("slow-2");
    ASSERT_FALSE(r.is_null());
    EXPECT_TRUE(r["session_start_time"].is_null());
    const std::string why = "too many large session files are being read at once";
    EXPECT_TRUE(logged("database", "WARN ⚠ Failed to read file for timing extraction: " + why));
    EXPECT_TRUE(logged("claude-code", "WARN ⚠ Could not extract session timing: " + why +
                                          " - will save session without timing data"));
    gate.let_go();
    ASSERT_TRUE(wait_until([&] { return lane.slow_files() == 0 && recorded("slow-1"); }));
    EXPECT_FALSE(row("slow-1")["session_start_time"].is_null());
}

TEST_F(Lane, StoppingEndsTheReadsInProgressAndWritesNothingHalfRead) {
    RecordingLane lane(shared_store, options());
    EXPECT_TRUE(all_ok(lane.record({session("slow-1"), session("slow-2"), session("slow-3")})));
    ASSERT_TRUE(gate.wait_holding(2));  // two readers, the third file waits
    EXPECT_EQ(lane.slow_files(), 3u);
    lane.stop();  // returns: the reads saw the stop
    EXPECT_EQ(gate.count(&Gate::holding), 0);
    EXPECT_EQ(gate.count(&Gate::full_reads), 2);
    for (const char* id : {"slow-1", "slow-2", "slow-3"}) EXPECT_FALSE(recorded(id)) << id;
    // A stopped lane records nothing more, and says no error.
    EXPECT_TRUE(all_ok(lane.record({session("late")})));
    EXPECT_FALSE(recorded("late"));
    lane.stop();
}

// One slow reader: files are read in the order they came; one reported
// again while read is read once more after those waiting, and one reported
// again while it waits is read once, as last reported.
TEST_F(Lane, SlowFilesAreReadInTheOrderTheyCameAndRepeatsMerge) {
    auto o = options();
    o.slow_readers = 1;
    RecordingLane lane(shared_store, o);
    auto a = session("slow-a"), b = session("slow-b"), c = session("slow-c");
    EXPECT_TRUE(all_ok(lane.record({a})));
    ASSERT_TRUE(gate.wait_holding(1));
    EXPECT_TRUE(all_ok(lane.record({b, c})));
    std::ofstream(b.file_path, std::ios::app) << line(8);
    b.file_size = fs::file_size(b.file_path);
    EXPECT_TRUE(all_ok(lane.record({b, a})));
    EXPECT_EQ(lane.slow_files(), 3u);
    gate.let_go();
    ASSERT_TRUE(wait_until([&] { return lane.slow_files() == 0; }));
    {
        std::lock_guard lk(gate.mu);
        EXPECT_EQ(gate.full_order, (std::vector<std::string>{"slow-a", "slow-b", "slow-c", "slow-a"}));
    }
    EXPECT_EQ(row("slow-b")["file_size"], b.file_size);
    EXPECT_EQ(row("slow-b")["session_end_time"].get<std::int64_t>() - row("slow-b")["session_start_time"].get<std::int64_t>(),
              7000);
}

TEST_F(Lane, LongLinesAreReportedOncePerFile) {
    std::string text = std::string(200, 'q') + "\n" + line(1, "/w/q") + line(2);
    auto s = session("long", text);
    auto o = options();
    o.read = [](const std::string& provider, const fs::path& path, const FactsLimits&) {
        FactsLimits l;
        l.max_line = 100;
        return providers::db_helpers::read_session_file_facts(provider, path, l);
    };
    RecordingLane small(shared_store, o);
    EXPECT_TRUE(all_ok(small.record({s})));
    EXPECT_TRUE(all_ok(small.record({s})));
    const std::string warning = "WARN ⚠ Skipped lines longer than 64 MiB in " + s.file_path.string() +
                                "; timing and working directory come from the other lines";
    auto logs = log_messages("claude-code");
    EXPECT_EQ(std::count(logs.begin(), logs.end(), warning), 1) << ::testing::PrintToString(logs);
    EXPECT_EQ(row("long")["cwd"], "/w/q");
}

// Through the host: a session file whose first line is longer than the
// recording thread reads of one file is recorded in the background, with
// its real start and end, while a small one is recorded at once; closing
// standard input then ends the host.
TEST(RecordingLaneEndToEnd, ALongReadGoesToTheBackgroundAndTheHostStillStops) {
    TempHome home;
    fs::path work = home.path() / "work" / "proj";
    fs::create_directories(work);
    fs::path dir = home.path() / ".claude" / "projects" / "-work-proj";
    fs::create_directories(dir);
    enable_provider("claude-code", "~/.claude");
    Headless h(home.path());
    ASSERT_TRUE(wait_until([&] { return h.request("get_claude_watcher_status")["value"]["is_running"] == true; }))
        << h.stderr_text();

    const std::string big_id = "5d3c2a10-0000-4000-8000-0000000000b1", small_id = "5d3c2a10-0000-4000-8000-0000000000a1";
    write_file(dir / (big_id + ".jsonl"),
               R"({"type":"summary","text":")" + std::string(12u << 20, 'b') + "\"}\n" + line(1, work.string()) + line(9));
    write_file(dir / (small_id + ".jsonl"), line(2, work.string()) + line(3));
    auto times = [&](const std::string& id) {
        auto a = h.request("execute_sql", {{"sql", "SELECT session_start_time, session_end_time, cwd FROM agent_sessions "
                                                   "WHERE session_id = ?"},
                                           {"params", ojson::array({id})}});
        return a.value("ok", false) && !a["value"].empty() ? a["value"][0] : ojson();
    };
    ASSERT_TRUE(wait_until([&] { return !times(small_id).is_null(); })) << h.stderr_text();
    ASSERT_TRUE(wait_until([&] {
        auto r = times(big_id);
        return !r.is_null() && !r["session_end_time"].is_null();
    })) << h.stderr_text();
    auto r = times(big_id);
    EXPECT_EQ(r["session_end_time"].get<std::int64_t>() - r["session_start_time"].get<std::int64_t>(), 8000);
    EXPECT_EQ(r["cwd"], work.string());
    EXPECT_TRUE(has_line_starting(log_lines("claude-code"), "DEBUG ⏳ Session " + big_id + " needs a long read"));

    h.close_stdin();
    EXPECT_EQ(h.wait_exit(), 0);
}
