// The stop ends the work in progress: reads stop inside a long line, a
// stopped history scan records nothing of itself, an upload against a
// stalling server is aborted and stays for the next start, and the headless
// host exits soon after its input closes during either.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stop_token>
#include <thread>

#include "database/queries.hpp"
#include "providers/history_import.hpp"
#include "providers/session_scanner.hpp"
#include "settings.hpp"
#include "upload_queue/queue.hpp"
#include "upload_test_support.hpp"
#include "util/file_io.hpp"
#include "util/line_reader.hpp"
#include "watcher_test_util.hpp"

using namespace korvel;
using namespace korvel::test;
using namespace std::chrono_literals;
namespace scanner = korvel::providers::session_scanner;
namespace history = korvel::providers::history_import;

namespace {

// A line of `n` bytes without a line feed, written in pieces.
void append_long_line(const fs::path& p, std::size_t n) {
    std::ofstream f(p, std::ios::binary | std::ios::app);
    const std::string piece(1 << 20, 'x');
    for (std::size_t left = n; left > 0;) {
        const std::size_t k = std::min(left, piece.size());
        f.write(piece.data(), static_cast<std::streamsize>(k));
        left -= k;
    }
}

// "first" line, a long line, "last" line: each reader meets the long one
// after the first line it gives.
fs::path three_lines(const fs::path& dir, std::size_t long_bytes) {
    fs::path p = dir / "long.jsonl";
    write_file(p, "first\n");
    append_long_line(p, long_bytes);
    std::ofstream(p, std::ios::binary | std::ios::app) << "\nlast\n";
    return p;
}

// A Claude Code session whose first line has neither a working directory
// nor a time, so the scan reads on through the long line to find them.
void claude_session(const fs::path& file, std::size_t long_bytes) {
    write_file(file, "{\"sessionId\":\"" + file.stem().string() + "\",\"type\":\"summary\"}\n");
    append_long_line(file, long_bytes);
    std::ofstream(file, std::ios::binary | std::ios::app)
        << "\n{\"sessionId\":\"" << file.stem().string()
        << "\",\"cwd\":\"/w/app\",\"timestamp\":\"2025-01-01T00:00:00Z\"}\n";
}

}  // namespace

TEST(StopWork, LineReadersStopInsideALongLine) {
    TempHome home;
    // Bound and chunk far below the long line: it takes hundreds of reads.
    const fs::path p = three_lines(home.path(), 4u << 20);
    auto f = file_io::open_regular(p);
    ASSERT_TRUE(f) << f.error();
    for (bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "forward" : "backward");
        std::stop_source stop;
        lines::LineReader fw(f->fd.get(), 0, f->size, 1024, 4096);
        lines::ReverseLineReader bw(f->fd.get(), 0, f->size, 1024, 4096);
        auto next = [&] { return forward ? fw.next() : bw.next(); };
        fw.stop_on(stop.get_token());
        bw.stop_on(stop.get_token());
        auto edge = next();
        ASSERT_TRUE(edge && *edge) << (edge ? "" : edge.error());
        EXPECT_EQ((**edge).text, forward ? "first" : "last");
        stop.request_stop();
        auto cut = next();
        ASSERT_FALSE(cut) << "the read went on past the stop";
        EXPECT_EQ(cut.code(), ErrorCode::Unavailable);
        EXPECT_EQ(cut.error(), lines::kStoppedText);
    }
    // Without a stop the same reads pass over the long line.
    lines::LineReader fw(f->fd.get(), 0, f->size, 1024, 4096);
    std::vector<std::string> seen;
    for (auto l = fw.next(); l && *l; l = fw.next()) seen.emplace_back((**l).text);
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "last"}));
    EXPECT_EQ(fw.skipped(), 1u);
}

TEST(StopWork, AScanReadStopsInsideTheLongLineItWasReading) {
    TempHome home;
    const fs::path p = three_lines(home.path(), 4u << 20);
    std::stop_source stop;
    std::size_t visited = 0;
    // The stop comes while the first line is looked at; the long line is next.
    auto visit = [&](std::string_view) {
        ++visited;
        stop.request_stop();
        return true;
    };
    auto r = scanner::read_edges_and_facts(p, "claude-code", 50, visit, 4096, 1024, nullptr, stop.get_token());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), lines::kStoppedText);
    EXPECT_EQ(visited, 1u);
    // Unstopped, the file reads whole.
    auto whole = scanner::read_edges_and_facts(p, "claude-code", 50, [](std::string_view) { return true; }, 4096, 1024);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->last, "last");
    EXPECT_EQ(whole->skipped, 1u);
}

class StoppedScan : public StoreTest {};

TEST_F(StoppedScan, RecordsNothingOfItselfAndIsNotLeftRunning) {
    const fs::path projects = home.path() / "claude-home" / "projects" / "-w-app";
    write_file(projects / "s1.jsonl",
               "{\"sessionId\":\"s1\",\"cwd\":\"/w/app\",\"timestamp\":\"2025-01-01T00:00:00Z\"}\n");
    enable_provider("claude-code", "~/claude-home");
    history::SyncProgressStore progress;
    auto first = history::scan("claude-code", store, progress);
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->size(), 1u);

    // A second session (with a long line to read through) and a stop.
    claude_session(projects / "s2.jsonl", 2u << 20);
    std::stop_source stop;
    stop.request_stop();
    auto cut = history::scan("claude-code", store, progress, stop.get_token());
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.code(), ErrorCode::Unavailable);
    EXPECT_EQ(cut.error(), "History scan stopped: the program is closing");

    EXPECT_EQ(one("SELECT COUNT(*) AS n FROM agent_sessions")["n"], 1) << "only the first scan's session";
    auto record = progress.get("claude-code");
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->is_scanning);
    EXPECT_TRUE(record->sessions_found.empty()) << "a part of the history is not given as found";
    EXPECT_TRUE(has_line_starting(log_lines("claude-code"), "INFO ⏹ Historical session scan stopped"));

    // The next scan, unstopped, finds and records both.
    auto again = history::scan("claude-code", store, progress);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->size(), 2u);
    EXPECT_EQ(one("SELECT COUNT(*) AS n FROM agent_sessions")["n"], 2);
}

namespace {

// Answers the hash check one byte every 300 ms without end, until released.
class StallingServer {
public:
    StallingServer() {
        server.on(kCheckHash, [this](const httplib::Request&, httplib::Response& res) {
            ++stalled_;
            res.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
                for (int i = 0; i < 3 && !released_; ++i) std::this_thread::sleep_for(100ms);
                if (released_) return false;
                return sink.write(" ", 1);
            });
        });
    }
    ~StallingServer() { released_ = true; }
    int stalled() const { return stalled_; }

    std::atomic<bool> released_{false};
    std::atomic<int> stalled_{0};
    RecordingServer server;
};

}  // namespace

class StoppedUpload : public UploadStoreTest {
protected:
    void SetUp() override {
        UploadStoreTest::SetUp();
        sync_mode("claude-code", "Transcript and Metrics");
    }
    std::unique_ptr<upload_queue::UploadQueue> start(const std::string& base) {
        upload_queue::UploadOptions o;
        o.cycle_pause = 20ms;
        o.poll_interval = 0ms;
        auto q = std::make_unique<upload_queue::UploadQueue>(shared_store, nullptr, nullptr, o);
        q->set_config(account(base));
        EXPECT_TRUE(q->start_processing());
        return q;
    }
};

TEST_F(StoppedUpload, IsAbortedOnStopAndGoesAgainAtTheNextStart) {
    session("s1", "{\"timestamp\":1}\n");
    {
        StallingServer stalling;
        auto queue = start(stalling.server.base());
        ASSERT_TRUE(wait_until([&] { return stalling.stalled() > 0; }));
        // The request waits its full 120 s unless the stop aborts it.
        const auto t0 = std::chrono::steady_clock::now();
        queue->stop();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
        EXPECT_TRUE(logged("upload-queue",
                           "INFO ⏹ Upload of s1.jsonl stopped: the program is closing; it goes again at the next start"));
        EXPECT_TRUE(queue->pending_items().empty());
    }
    // Neither synced nor failed: the database keeps it for the next start.
    auto r = row("s1");
    EXPECT_EQ(r["synced_to_server"], 0);
    EXPECT_TRUE(r["sync_failed_reason"].is_null()) << r.dump();

    RecordingServer good;
    auto queue = start(good.base());
    ASSERT_TRUE(wait_until([&] { return row("s1")["synced_to_server"] == 1; }));
    EXPECT_EQ(good.seen(kUploadV2).size(), 1u);
}

namespace {

// Reads the home's database from the test's side.
std::shared_ptr<database::Store> open_store() {
    auto store = std::make_shared<database::Store>();
    EXPECT_TRUE(database::init_database(*store).ok());
    return store;
}

std::int64_t count_rows(database::Store& store, const std::string& where = "1") {
    auto rows = database::execute_sql_query(store, "SELECT COUNT(*) AS n FROM agent_sessions WHERE " + where, {});
    return rows && !rows->empty() ? (*rows)[0]["n"].get<std::int64_t>() : -1;
}

}  // namespace

TEST(StopWorkHeadless, EndOfInputDuringAHistoryScanStopsItAndExits) {
    TempHome home;
    const fs::path projects = home.path() / "claude-home" / "projects" / "-w-app";
    // Past the 64 MiB bound, so each is read through, not held.
    for (int i = 0; i < 3; ++i) claude_session(projects / ("s" + std::to_string(i) + ".jsonl"), 66u << 20);
    enable_provider("claude-code", "~/claude-home");
    Headless h(home.path());
    h.send_raw(R"({"id":"scan","cmd":"scan_historical_sessions","args":{"providerId":"claude-code"}})");
    h.close_stdin();
    EXPECT_EQ(h.wait_exit(30s), 0) << h.stderr_text();
    auto answer = h.wait_answer_with_id("scan", 1s);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["error"], "History scan stopped: the program is closing") << answer->dump();
    EXPECT_EQ(count_rows(*open_store()), 0);
}

TEST(StopWorkHeadless, EndOfInputDuringAStalledUploadAbortsItAndExits) {
    TempHome home;
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(v);
    StallingServer stalling;
    KorvelConfig account;
    account.apiKey = "key-1";
    account.serverUrl = stalling.server.base();
    account.tenantId = "t";
    ASSERT_TRUE(config::save_config(account).ok());
    ProviderConfig pc;
    pc.syncMode = "Transcript and Metrics";
    ASSERT_TRUE(config::save_provider_config("claude-code", pc).ok());
    const fs::path file = home.path() / ".claude/projects/p/s1.jsonl";
    fs::create_directories(file.parent_path());
    write_file(file, "{\"timestamp\":1}\n");
    {
        auto store = open_store();
        auto lk = store->lock_open_connection();
        ASSERT_TRUE(lk) << lk.error();
        auto st = database::Stmt::prepare(
            lk->db(),
            "INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size, "
            "session_start_time, session_end_time, created_at, uploaded_at) VALUES ('row-s1', 'claude-code', 'p', "
            "'s1', 's1.jsonl', ?, 16, 1, 2, 1, 1)");
        ASSERT_TRUE(st) << st.error();
        st->bind(1, std::string_view(file.native()));
        auto done = st->step();
        ASSERT_TRUE(done) << done.error();
    }
    Headless h(home.path());
    // The host polls the database ten seconds after it starts.
    ASSERT_TRUE(wait_until([&] { return stalling.stalled() > 0; }, 60s)) << h.stderr_text();
    h.close_stdin();
    // The request alone would hold the host for 120 s.
    EXPECT_EQ(h.wait_exit(60s), 0) << h.stderr_text();
    auto store = open_store();
    EXPECT_EQ(count_rows(*store, "synced_to_server = 0 AND sync_failed_reason IS NULL"), 1);
}
