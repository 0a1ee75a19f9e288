// The processor against a recording server: polling, the retry table,
// permanent failures, at most three in flight, one item per session, and
// marking synced only what was uploaded as it stands.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <set>

#include "database/recording.hpp"
#include "providers/session_file_facts.hpp"
#include "logging.hpp"
#include "upload_queue/upload.hpp"
#include "upload_queue/encoding.hpp"
#include "upload_queue/queue.hpp"
#include "upload_queue/queue_manager.hpp"
#include "manual_clock.hpp"
#include "upload_test_support.hpp"

using namespace korvel;
using namespace korvel::test;
using namespace korvel::upload_queue;
using namespace std::chrono_literals;

namespace {

// Holds requests until opened; counts how many wait at once.
class Valve {
public:
    // Called by server handlers. A request counts as waiting from here until it gets through, so
    // max_ is the largest number that were inside together. Once the valve is open the wait
    // returns at once, but passing requests still count towards max_.
    void pass() {
        std::unique_lock lk(mu_);
        ++waiting_;
        max_ = std::max(max_, waiting_);
        cv_.notify_all();
        cv_.wait(lk, [&] { return open_; });
        --waiting_;
    }
    // One-way: a valve once opened does not close again, so a test can hold requests back for one
    // phase only.
    void open() {
        std::lock_guard lk(mu_);
        open_ = true;
        cv_.notify_all();
    }
    int waiting() {
        std::lock_guard lk(mu_);
        return waiting_;
    }
    // The peak over the valve's whole life, including requests that passed after it was opened.
    int max() {
        std::lock_guard lk(mu_);
        return max_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    int waiting_ = 0, max_ = 0;
};

// Runs a real processor against a local server under a clock that moves only when the test moves
// it. Tests write a session, call start() and poll(), and then wait with wait_until, because the
// uploads happen on other threads in real time. Expected retry times can be compared exactly,
// since the clock stands still between the steps.
class UploadProcessor : public UploadStoreTest {
protected:
    void SetUp() override {
        UploadStoreTest::SetUp();
        // Set for every test of the fixture, so a claude-code session is uploaded together with
        // its transcript.
        sync_mode("claude-code", "Transcript and Metrics");
    }
    // The valve opens first: an upload may still be held in a handler, and it must be able to
    // finish while the queue is being stopped.
    void TearDown() override {
        valve.open();
        if (queue) queue->stop();
    }
    // The processor does not run until a test calls this, so sessions and handlers can be put in
    // place first. Calling it again replaces the queue; tests that do so stop the old one
    // beforehand.
    void start() { queue = start_processor(clock_owner, server.base()); }
    // Lets the next poll run.
    void poll() { clock.advance(10s); }
    // Ids in the order in which they were reported.
    std::vector<std::string> failed_ids() { return emitter->ids("session-sync-failed"); }
    // The session's item as the queue's answer lists it (pending or failed).
    UploadItem listed(const std::string& sid) {
        // Searches the pending list first, then the failed one. If the session is in neither, the
        // test is marked failed and an empty item comes back, so the caller can carry on.
        auto all = queue_manager::get_all_items(*queue);
        EXPECT_TRUE(all);
        if (all)
            for (const auto* list : {&all->pending, &all->failed})
                for (const auto& i : *list)
                    if (i.session_id == sid) return i;
        ADD_FAILURE() << sid << " is not listed";
        return {};
    }
    // Hash checks carry the id in the query and uploads carry it in the JSON body, so both places
    // are searched. The body match includes the quotes and is exact; the query match is not, so
    // "back" would also count requests for "back-later".
    std::size_t asked_for(const std::string& path, const std::string& sid) {
        std::size_t n = 0;
        for (const auto& r : server.seen(path))
            n += r.target.find("sessionId=" + sid) != std::string::npos || r.body.find("\"" + sid + "\"") != std::string::npos;
        return n;
    }
    // Reads the stored flag, not the event, so it tells what later polls will find.
    bool synced(const std::string& sid) { return row(sid)["synced_to_server"] == 1; }

    Valve valve;  // before the server: handlers may wait on it until the server is gone
    RecordingServer server;
    // A fixed start time, away from zero so that a test can step the wall clock back an hour.
    std::shared_ptr<ManualClock> clock_owner =
        std::make_shared<ManualClock>(std::chrono::system_clock::time_point{} + 1'000'000s);
    // Refers to the object owned just above, so it must be declared after it.
    ManualClock& clock = *clock_owner;
    // Declared last and so destroyed first, while the server, the valve and the clock it works
    // with still exist.
    std::unique_ptr<UploadQueue> queue;
};

// 16 bytes with its newline; tests that append a second line of the same form expect 32.
const std::string kTranscript = "{\"timestamp\":1}\n";

}  // namespace

// Walks three sessions through their retries one after another. A 503 or a 429 gets four waits,
// 15, 30, 60 and 120 seconds, and fails for good at the fifth try. An answer that cannot be parsed
// gets two waits, 4 and 8 seconds, and fails at the third. At every step the queue, its listed
// answer and the log must agree.
TEST_F(UploadProcessor, ABusyServerIsGivenLongerBetweenTriesThanOtherFailures) {
    struct Case {
        const char* sid;
        int status;
        const char* body;
        std::string error;
        std::vector<std::int64_t> waits;  // seconds after each failed attempt but the last
    };
    const std::vector<Case> cases = {
        {"busy", 503, "later", "Hash check failed with status 503 Service Unavailable: later", {15, 30, 60, 120}},
        {"limited", 429, "slow down", "Hash check failed with status 429 Too Many Requests: slow down",
         {15, 30, 60, 120}},
        // Answered, but nothing a retry soon would change.
        {"garbled", 200, "{", "", {4, 8}},
    };
    // One handler serves the whole table and tells the cases apart by the session id in the query.
    server.on(kCheckHash, [&](const httplib::Request& req, httplib::Response& res) {
        for (const auto& c : cases)
            if (req.get_param_value("sessionId") == c.sid) {
                res.status = c.status;
                res.set_content(c.body, "text/plain");
            }
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sid);
        // The previous case's processor must be gone before start() puts a new one in its place.
        if (queue) queue->stop();
        session(c.sid, kTranscript);
        start();
        poll();
        const std::string file = std::string(c.sid) + ".jsonl";
        std::string error = c.error;
        for (std::uint32_t attempt = 1; attempt <= c.waits.size(); ++attempt) {
            // The count rises when a try has failed and the item is back in the queue, which
            // happens on another thread, so it has to be waited for.
            ASSERT_TRUE(wait_until([&] {
                auto p = queue->pending_items();
                return p.size() == 1 && p[0].retry_count == attempt;
            }));
            auto item = queue->pending_items()[0];
            // The "garbled" case leaves its text open. The first failure supplies it, and the
            // later tries must then repeat the same text.
            if (error.empty()) error = item.last_error.value_or("");
            const auto delay = std::chrono::seconds(c.waits[attempt - 1]);
            // The clock has not moved since the try was made, so the time matches exactly.
            EXPECT_EQ(item.next_retry_at, clock.now() + delay);
            EXPECT_EQ(item.last_error, error);
            EXPECT_TRUE(logged("upload-queue", "WARN ⚠ Upload failed, retrying " + file + " in " +
                                                   std::to_string(delay.count()) + "s: " + error));
            // The queue's answer says why the session waits and until when.
            auto shown = listed(c.sid);
            EXPECT_EQ(shown.retry_count, attempt);
            EXPECT_EQ(shown.last_error, error);
            EXPECT_EQ(shown.next_retry_at, clock.now() + delay);
            // Stops one millisecond before the retry is due, for the first wait at 14.999 seconds,
            // and the item must still be queued. The next millisecond makes it due.
            clock.advance(delay - 1ms);
            EXPECT_EQ(queue->pending_items().size(), 1u) << "not due yet";
            clock.advance(1ms);
        }
        // The pointer difference is the case's index, so this waits for 1, 2 and then 3 failed
        // sessions, as earlier ones stay in the list.
        ASSERT_TRUE(wait_until([&] { return failed_ids().size() == static_cast<std::size_t>(&c - &cases[0] + 1); }));
        EXPECT_EQ(failed_ids().back(), c.sid);
        EXPECT_EQ(row(c.sid)["sync_failed_reason"], error);
        EXPECT_TRUE(queue->pending_items().empty());
        EXPECT_TRUE(logged("upload-queue", "ERROR ✗ Upload failed permanently: " + file + " (after " +
                                               std::to_string(c.waits.size() + 1) + " attempts)"));
        // The tries made, not a fixed figure.
        const auto shown = listed(c.sid);
        // The first try had no wait before it, so there is one more try than waits: 5 for "busy"
        // and "limited", 3 for "garbled".
        EXPECT_EQ(shown.retry_count, c.waits.size() + 1);
        EXPECT_EQ(shown.max_attempts, c.waits.size() + 1);
        std::size_t asked = 0;
        for (const auto& r : server.seen(kCheckHash)) asked += r.target.find(c.sid) != std::string::npos;
        // The requests the server saw must match the tries the queue claims.
        EXPECT_EQ(asked, c.waits.size() + 1);
    }
    EXPECT_EQ(row("garbled")["sync_failed_reason"].get<std::string>().rfind("Failed to parse hash check response", 0), 0u);
    // A failed session stays out of later polls while it does not change.
    const auto asked = server.seen(kCheckHash).size();
    poll();
    poll();
    // The three sessions are still failed after two more polls, and the next line shows that the
    // server was not asked about them again.
    EXPECT_EQ(queue_manager::get_status(*queue).failed, cases.size());
    EXPECT_EQ(server.seen(kCheckHash).size(), asked);
}

// The decision uses the error code and, for ErrorCode::Other, the status in the message. Only the
// status that directly follows "failed with status" counts: a 400 whose body mentions "status 503"
// is not transient. The number is read as a whole, so 5000 is not taken for a 500.
TEST(UploadRetry, TransientFailuresAreTheServersAndTheConnections) {
    struct Case {
        ErrorCode code;
        const char* error;
        bool transient;
    };
    for (const Case& c : {
             Case{ErrorCode::Network, "HTTP request failed: Connection reset by peer", true},
             Case{ErrorCode::Timeout, "Failed to check hash: timed out", true},
             Case{ErrorCode::Other, "Upload v2 failed with status 502 Bad Gateway: x", true},
             Case{ErrorCode::Other, "Upload v2 failed with status 429 Too Many Requests: x", true},
             Case{ErrorCode::Other, "Upload v2 failed with status 400 Bad Request: status 503 ", false},
             Case{ErrorCode::Other, "Upload v2 failed with status 5000 ?: x", false},
             Case{ErrorCode::Other, "Failed to parse hash check response: missing field `needsUpload`", false},
             Case{ErrorCode::Io, "Failed to open file for hashing: gone", false},
         })
        EXPECT_EQ(upload::retry::is_transient(c.code, c.error), c.transient) << c.error;
}

// The server repeats the Authorization header in its error body, which would carry the key into
// error texts. Those texts go to the log, the console, the store and the interface, and the test
// looks at each of them after a full run of retries.
TEST_F(UploadProcessor, AnEchoedKeyStaysOutOfLogsAndTheStoreThroughEveryRetry) {
    // The log files are read back below, so their directory has to exist before logging starts.
    ASSERT_TRUE(config::ensure_logs_dir());
    logging::init_logging(logging::Console::Stderr);
    const std::string key = "sk-echo-77c1e0b9f3d2";
    session("s1", kTranscript);
    server.on(kCheckHash, [](const httplib::Request& req, httplib::Response& res) {
        res.status = 500;
        res.set_content("server saw " + req.get_header_value("Authorization"), "text/plain");
    });
    // Capturing begins before the processor starts, so nothing it prints is missed.
    testing::internal::CaptureStderr();
    start();
    auto cfg = account(server.base());
    cfg.apiKey = key;
    // Replaces the configuration that start() gave the queue. It comes before poll(), so the first
    // request already carries this key.
    queue->set_config(cfg);
    poll();
    const std::string error = "Hash check failed with status 500 Internal Server Error: server saw Bearer [redacted]";
    for (std::uint32_t attempt = 1; attempt <= 4; ++attempt) {
        ASSERT_TRUE(wait_until([&] {
            auto p = queue->pending_items();
            return p.size() == 1 && p[0].retry_count == attempt;
        }));
        EXPECT_EQ(queue->pending_items()[0].last_error, error);
        // The wait doubles with the attempt: 15, 30, 60 and 120 seconds for attempts 1 to 4.
        clock.advance(15s * (std::int64_t{1} << (attempt - 1)));
    }
    ASSERT_TRUE(wait_until([&] { return !failed_ids().empty(); }));
    // Stopped and flushed before reading, so the captured text and the log files are complete.
    queue->stop();
    logging::flush_app_log();
    const std::string errs = testing::internal::GetCapturedStderr();
    EXPECT_EQ(server.seen(kCheckHash).size(), 5u);
    // The real key was sent to the server; only what is written down afterwards is redacted.
    EXPECT_EQ(server.seen(kCheckHash)[0].authorization, "Bearer " + key);
    EXPECT_EQ(row("s1")["sync_failed_reason"], error);
    EXPECT_TRUE(logged("upload-queue", "WARN ⚠ Upload failed, retrying s1.jsonl in 30s: " + error));
    const std::string queue_log = read_file(home.korvel() / "logs" / "upload-queue.log");
    // app.log need not exist, and a missing one is treated as empty.
    const std::string app_log = fs::exists(home.korvel() / "logs" / "app.log")
                                    ? read_file(home.korvel() / "logs" / "app.log") : std::string();
    // Shows that the error did reach this log; without it, the search for the key below could pass
    // on a log that never mentioned the failure.
    EXPECT_NE(queue_log.find("[redacted]"), std::string::npos) << queue_log;
    for (const std::string* text : {&errs, &queue_log, &app_log})
        EXPECT_EQ(text->find(key), std::string::npos) << *text;
    auto all = queue_manager::get_all_items(*queue);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->failed.size(), 1u);
    EXPECT_EQ(all->failed[0].last_error, error) << "as the interface shows it";
}

// The first upload is answered with 503 and the second goes through. The file changes in between,
// so the second post shows whether size and hash are taken again for each try or kept from the
// first.
TEST_F(UploadProcessor, ARetryUploadsTheFileAsItIsThen) {
    session("s1", kTranscript);
    std::atomic<int> uploads{0};
    server.on(kUploadV2, [&](const httplib::Request&, httplib::Response& res) {
        // The counter is raised after the comparison, so only the very first upload is refused.
        if (uploads++ == 0) res.status = 503;
    });
    start();
    poll();
    ASSERT_TRUE(wait_until([&] {
        auto p = queue->pending_items();
        return p.size() == 1 && p[0].retry_count == 1;
    }));
    // The transcript grew while the retry waited.
    const std::string now = kTranscript + "{\"timestamp\":2}\n";
    write_file(session_path("s1"), now);
    // The first wait after a 503 is 15 seconds, so this makes the retry due.
    clock.advance(15s);
    ASSERT_TRUE(wait_until([&] { return emitter->ids("session-synced").size() == 1; }));
    auto posts = server.seen(kUploadV2);
    ASSERT_EQ(posts.size(), 2u);
    auto first = ojson::parse(posts[0].body), second = ojson::parse(posts[1].body);
    // The first post describes 16 bytes and the second 32, each with the hash of that content.
    EXPECT_EQ(first["fileSize"], kTranscript.size());
    EXPECT_EQ(first["fileHash"], hashing::calculate_content_hash_sha256(kTranscript));
    EXPECT_EQ(second["fileSize"], now.size());
    EXPECT_EQ(second["fileHash"], hashing::calculate_content_hash_sha256(now));
}

// A 404 is an answer that trying again would not change, so there is one hash check, no wait and
// no upload.
TEST_F(UploadProcessor, PermanentErrorsFailAtOnce) {
    session("s1", kTranscript);
    server.on(kCheckHash, [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("no such tenant", "text/plain");
    });
    start();
    poll();
    ASSERT_TRUE(wait_until([&] { return !failed_ids().empty(); }));
    EXPECT_EQ(row("s1")["sync_failed_reason"], "Hash check failed with status 404 Not Found: no such tenant");
    EXPECT_EQ(server.seen(kCheckHash).size(), 1u);
    EXPECT_TRUE(server.seen(kUploadV2).empty());
    EXPECT_TRUE(logged("upload-queue", "ERROR ✗ Upload failed (invalid input, will not retry): s1.jsonl - Error: "
                                       "Hash check failed with status 404 Not Found: no such tenant"));
}

// Six sessions meet a server that holds their uploads. Three are let in and three stay queued, and
// neither further polls nor a direct enqueue may add any of them a second time.
TEST_F(UploadProcessor, AtMostThreeInFlightAndEachSessionQueuedOnce) {
    for (int i = 0; i < 6; ++i) session("s" + std::to_string(i), kTranscript, "claude-code", i);
    server.on(kUploadV2, [&](const httplib::Request&, httplib::Response&) { valve.pass(); });
    start();
    poll();
    // Both halves matter: three held in the server and three still queued account for all six, so
    // none is lost or counted twice.
    ASSERT_TRUE(wait_until([&] { return valve.waiting() == 3 && queue->pending_items().size() == 3; }));
    EXPECT_EQ(queue->processing_count(), 3u);
    // Polls while they are in flight queue nothing twice, and nor does a
    // direct admission of a session already waiting or in flight.
    poll();
    poll();
    // Each of the six is either in flight or waiting at this point, so enqueue must refuse both
    // ids whichever state they are in.
    for (const char* sid : {"s0", "s5"}) {
        UploadItem again;
        again.session_id = sid;
        EXPECT_FALSE(queue->enqueue(again)) << sid;
    }
    EXPECT_EQ(queue->pending_items().size(), 3u);
    valve.open();
    ASSERT_TRUE(wait_until([&] { return emitter->ids("session-synced").size() == 6; }));
    // The last three uploads met an open valve, and the peak still did not pass three.
    EXPECT_EQ(valve.max(), 3);
    // One upload for each session shows that the extra polls and the refused admissions led to no
    // second post.
    EXPECT_EQ(server.seen(kUploadV2).size(), 6u);
    EXPECT_EQ(one("SELECT COUNT(*) AS n FROM agent_sessions WHERE synced_to_server = 1")["n"], 6);
}

// The upload that was under way carried older content, so its success must not mark the newer
// recording as synced. The session is left for the next poll and goes a second time.
TEST_F(UploadProcessor, ASessionChangedDuringItsUploadStaysUnsyncedAndGoesAgain) {
    session("s1", kTranscript);
    std::atomic<int> uploads{0};
    server.on(kUploadV2, [&](const httplib::Request&, httplib::Response&) {
        // Only the first upload is held; the second must run through without help.
        if (uploads++ == 0) valve.pass();
    });
    start();
    poll();
    ASSERT_TRUE(wait_until([&] { return valve.waiting() == 1; }));
    // A newer recording of the session while its upload is under way.
    sql("UPDATE agent_sessions SET file_size = 99, uploaded_at = 5, synced_to_server = 0 WHERE session_id = 's1'");
    // The row now differs from what the upload started with, which is what the processor has to
    // notice when the answer arrives.
    valve.open();
    ASSERT_TRUE(wait_until([&] { return logged("upload-queue", "INFO ↻ Session s1 changed while it was uploading; it "
                                                                "stays unsynced and goes again"); }));
    EXPECT_EQ(row("s1")["synced_to_server"], 0);
    // No event either, or the interface would show a session as synced that is not.
    EXPECT_TRUE(emitter->ids("session-synced").empty());
    poll();
    ASSERT_TRUE(wait_until([&] { return emitter->ids("session-synced").size() == 1; }));
    EXPECT_EQ(row("s1")["synced_to_server"], 1);
    EXPECT_EQ(uploads.load(), 2);
}

// A session refused with a 400 is retried only when its file changes. The test records it
// unchanged, then grown, then unchanged again after the upload, and counts the hash checks: 1,
// still 1, then 2 and still 2.
TEST_F(UploadProcessor, AFailedSessionGoesAgainOnceItsFileChanges) {
    session("s1", kTranscript);
    // Atomic because the test thread changes it while server threads read it.
    std::atomic<bool> refuse{true};
    server.on(kCheckHash, [&](const httplib::Request&, httplib::Response& res) {
        if (refuse) {
            res.status = 400;
            res.set_content("no", "text/plain");
        } else {
            res.set_content(R"({"needsUpload":true})", "application/json");
        }
    });
    const fs::path file = session_path("s1");
    // The recording a watcher makes of the file as it is now.
    auto rerecord = [&] {
        // Read at each call, so the recording says something new only if the file was changed
        // since the last one.
        const auto size = fs::file_size(file);
        // Stands in for reading facts from the file; it reports lines without looking, since only
        // the size and the stored state matter here.
        providers::db_helpers::FactsReader facts = [](const std::string&, const fs::path&,
                                                      const providers::db_helpers::FactsLimits&) {
            providers::db_helpers::SessionFileFacts f;
            f.has_lines = true;
            return f;
        };
        ASSERT_TRUE(providers::db_helpers::insert_session_immediately(store, "claude-code", "proj", "s1", file, size,
                                                                      std::nullopt, facts));
    };
    auto asked = [&] { return server.seen(kCheckHash).size(); };
    start();
    poll();
    ASSERT_TRUE(wait_until([&] { return failed_ids().size() == 1; }));
    EXPECT_EQ(asked(), 1u);

    // Recorded again as it was: still failed, not tried.
    rerecord();
    poll();
    poll();
    // Recording the same size again must not wipe the reason, or the refused content would be sent
    // at every poll.
    EXPECT_EQ(row("s1")["sync_failed_reason"], "Hash check failed with status 400 Bad Request: no");
    EXPECT_EQ(asked(), 1u);

    // It grew: fresh tries for the new content.
    refuse = false;
    write_file(file, kTranscript + "{\"timestamp\":2}\n");
    // The recording itself clears the failure; the two checks below pass before any poll has run.
    rerecord();
    EXPECT_TRUE(row("s1")["sync_failed_reason"].is_null());
    EXPECT_EQ(queue_manager::get_status(*queue).failed, 0u);
    poll();
    ASSERT_TRUE(wait_until([&] { return emitter->ids("session-synced").size() == 1; }));
    EXPECT_EQ(asked(), 2u);
    // The upload describes the grown file: 16 bytes plus the 16 of the second line.
    EXPECT_EQ(ojson::parse(server.seen(kUploadV2).at(0).body)["fileSize"], kTranscript.size() + 16);

    // Synced and recorded again unchanged: not posted again.
    rerecord();
    EXPECT_EQ(row("s1")["synced_to_server"], 1);
    poll();
    poll();
    EXPECT_EQ(asked(), 2u);
    EXPECT_EQ(server.seen(kUploadV2).size(), 1u);
}

// The counterpart of a change during a successful upload: the refusal is about content that has
// since been replaced. Writing it down as the session's failure would keep the new content from
// being sent.
TEST_F(UploadProcessor, ASessionChangedDuringAFailedAttemptIsNotMarkedFailed) {
    session("s1", kTranscript);
    std::atomic<int> checks{0};
    server.on(kCheckHash, [&](const httplib::Request&, httplib::Response& res) {
        if (checks++ == 0) {
            // Held inside the first hash check, so the row can be changed before the refusal is
            // given.
            valve.pass();
            res.status = 400;
            res.set_content("no", "text/plain");
        } else {
            res.set_content(R"({"needsUpload":true})", "application/json");
        }
    });
    start();
    poll();
    ASSERT_TRUE(wait_until([&] { return valve.waiting() == 1; }));
    // Only the recorded size changes, and that is enough for the session to count as changed.
    sql("UPDATE agent_sessions SET file_size = 99 WHERE session_id = 's1'");
    valve.open();
    ASSERT_TRUE(wait_until([&] { return logged("upload-queue", "INFO ↻ Session s1 changed while it was uploading; its "
                                                                "new content goes again"); }));
    // Neither the store nor an event may report the failure, since it concerns the older content.
    EXPECT_TRUE(row("s1")["sync_failed_reason"].is_null());
    EXPECT_TRUE(failed_ids().empty());
    poll();
    ASSERT_TRUE(wait_until([&] { return emitter->ids("session-synced").size() == 1; }));
    EXPECT_EQ(checks.load(), 2);
}

// Uses a queue that is not started, so the order in which items are taken can be seen without a
// processor thread.
TEST_F(UploadProcessor, NextItemTakesDueRetriesFirstAndLeavesFutureOnes) {
    UploadQueue q(nullptr, nullptr, clock_owner);
    auto make = [](const char* sid, std::optional<SteadyPoint> at) {
        // An item with no due time is a new one; an item with a due time is a retry.
        UploadItem i;
        i.session_id = sid;
        i.due = at;
        return i;
    };
    ASSERT_TRUE(q.enqueue(make("new", std::nullopt)));
    ASSERT_TRUE(q.enqueue(make("later", clock.steady_now() + 1s)));
    // Added last and due at this very moment, so it counts as due and must still come out first.
    ASSERT_TRUE(q.enqueue(make("due", clock.steady_now())));
    // A second item with the id of a queued one is refused.
    EXPECT_FALSE(q.enqueue(make("new", std::nullopt)));
    EXPECT_EQ(q.get_next_item()->session_id, "due");
    EXPECT_EQ(q.get_next_item()->session_id, "new");
    // "later" is still in the queue, but its second has not passed, so there is nothing to hand
    // out.
    EXPECT_FALSE(q.get_next_item());
    clock.advance(1s);
    EXPECT_EQ(q.get_next_item()->session_id, "later");
}

TEST_F(UploadProcessor, SignedOutOrNotYetDueMeansNoPoll) {
    session("s1", kTranscript);
    start();
    // Less than ten seconds since the start: nothing read yet.
    clock.advance(9999ms);
    // An empty configuration means signed out. It is set one millisecond before the first poll is
    // due, so that poll finds no account.
    KorvelConfig empty;
    queue->set_config(empty);
    clock.advance(1s);
    // The processor runs cycles but does nothing while signed out; a later
    // sign-in lets the first poll run.
    ASSERT_TRUE(wait_until([&] { return logged("upload-queue", "INFO 📤 Upload processor started"); }));
    // The clock now stands at 10.999 seconds, past the first poll, and still nothing has been
    // sent.
    EXPECT_TRUE(server.seen().empty());
    // The clock is not moved after this: the poll that was held back runs because the account is
    // there.
    queue->set_config(account(server.base()));
    ASSERT_TRUE(wait_until([&] { return emitter->ids("session-synced").size() == 1; }));
}

// Going over the limit cuts the cache back to a hundred, not just by one. The 10001st hash
// triggers the pruning of 9901 entries, h0 to h9900, and leaves h9901 to h10000.
TEST_F(UploadProcessor, UploadedHashesKeepTheNewestHundredPastTheLimit) {
    UploadQueue q;
    for (int i = 0; i < 10'001; ++i) q.record_uploaded_hash("h" + std::to_string(i));
    EXPECT_EQ(q.uploaded_hash_count(), 100u);
    EXPECT_TRUE(q.has_uploaded_hash("h10000"));
    EXPECT_TRUE(q.has_uploaded_hash("h9901"));
    EXPECT_FALSE(q.has_uploaded_hash("h9900"));
    EXPECT_TRUE(logged("upload-queue",
                       "INFO Uploaded hashes cache exceeded limit (10000), pruning 9901 oldest entries, keeping 100"));
}

// The wall clock is moved an hour back, then an hour ahead, while a retry waits. In both cases the
// retry must still come 15 seconds later by the steady clock, and later polls must go on as usual.
TEST_F(UploadProcessor, RetriesAndPollsWaitOnTheSteadyClockWhateverTheWallClockDoes) {
    struct Case {
        const char* sid;
        std::chrono::seconds step;  // of the wall clock while the retry waits
    };
    std::mutex mu;
    std::set<std::string> failed_once;
    server.on(kCheckHash, [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lk(mu);
        const auto sid = req.get_param_value("sessionId");
        // The insertion succeeds only the first time an id is seen, so the first check of "back"
        // and of "ahead" gets a 500 and the second is answered normally.
        if ((sid == "back" || sid == "ahead") && failed_once.insert(sid).second) {
            res.status = 500;
            return;
        }
        res.set_content(R"({"needsUpload":true})", "application/json");
    });
    start();
    for (const Case& c : {Case{"back", -1h}, Case{"ahead", 1h}}) {
        SCOPED_TRACE(c.sid);
        session(c.sid, kTranscript);
        poll();
        ASSERT_TRUE(wait_until([&] {
            auto p = queue->pending_items();
            return p.size() == 1 && p[0].retry_count == 1;
        }));
        // Moves the wall clock alone; the steady time on which the retry is due stays where it
        // was.
        clock.step_wall(c.step);
        // Shown in wall-clock time as it now reads.
        EXPECT_EQ(listed(c.sid).next_retry_at, clock.now() + 15s);
        clock.advance(15s - 1ms);
        // Counted before the "-later" session exists, because asked_for would include its checks
        // under the shorter id.
        EXPECT_EQ(asked_for(kCheckHash, c.sid), 1u) << "not due yet";
        clock.advance(1ms);
        ASSERT_TRUE(wait_until([&] { return synced(c.sid); }));
        EXPECT_EQ(asked_for(kCheckHash, c.sid), 2u);
        // A session written after the step is uploaded at the next poll.
        const std::string later = std::string(c.sid) + "-later";
        // Written under the shifted wall clock; a poll that measured time by it could come an hour
        // late or skip the session.
        session(later, kTranscript, "claude-code", 2);
        poll();
        ASSERT_TRUE(wait_until([&] { return synced(later); }));
    }
}

// Four runs, with the server failing by 500 or by refused connections, and with recovery noticed
// through another session's upload or through the waiting session's own next try. A session
// refused with a 400 goes along in the 500 runs and must not be revived by the recovery.
TEST_F(UploadProcessor, SessionsFailedForAPassingCauseGoAgainOnceTheServerAnswers) {
    struct Case {
        const char* name;
        bool unreachable;  // else the server answers 500
        // How the server is found answering again: another session's upload
        // goes through, or none comes and a try of its own does.
        bool another_upload;
    };
    std::atomic<bool> failing{true};
    server.on(kCheckHash, [&](const httplib::Request& req, httplib::Response& res) {
        // Answered with 400 whether or not the server is failing, so its state depends only on the
        // rule for refusals.
        if (req.get_param_value("sessionId") == "refused") {
            res.status = 400;
        } else if (failing) {
            res.status = 500;
            res.set_content("down", "text/plain");
        } else {
            res.set_content(R"({"needsUpload":true})", "application/json");
        }
    });
    // Never set back, so creation times go on rising from one case to the next.
    std::int64_t created = 0;
    for (const Case& c : {Case{"500, then another upload", false, true}, Case{"500, then its own try", false, false},
                          Case{"unreachable, then another upload", true, true},
                          Case{"unreachable, then its own try", true, false}}) {
        SCOPED_TRACE(c.name);
        if (queue) queue->stop();
        // Removes the rows of the previous case, since the same session ids are used again.
        sql("DELETE FROM agent_sessions");
        failing = true;
        start();
        // Nothing listens there: the connection is refused.
        auto dead = account("http://127.0.0.1:9");
        if (c.unreachable) queue->set_config(dead);
        session("waits", kTranscript, "claude-code", ++created);
        if (!c.unreachable) session("refused", kTranscript, "claude-code", ++created);
        // The server's record of requests runs through all the cases, so later counts are compared
        // with this starting value.
        const auto refused_asked = asked_for(kCheckHash, "refused");
        poll();
        for (std::uint32_t attempt = 1; attempt < 5; ++attempt) {
            ASSERT_TRUE(wait_until([&] {
                auto p = queue->pending_items();
                // The size of 1 holds although two sessions were written: "refused" fails at its
                // first try and leaves the queue.
                return p.size() == 1 && p[0].retry_count == attempt;
            }));
            // Four waits of 15, 30, 60 and 120 seconds lead to the fifth and last try.
            clock.advance(15s * (std::int64_t{1} << (attempt - 1)));
        }
        ASSERT_TRUE(wait_until([&] { return !row("waits")["sync_failed_reason"].is_null(); }));
        const auto shown = listed("waits");
        EXPECT_EQ(shown.retry_count, 5u);
        ASSERT_TRUE(shown.last_error);
        EXPECT_EQ(shown.last_error, row("waits")["sync_failed_reason"].get<std::string>());
        // Failed for good as an upload, the session still has a time for another try, 120 seconds
        // after the last one.
        EXPECT_EQ(shown.next_retry_at, clock.now() + 120s) << "its next try";
        auto status = queue_manager::get_status(*queue);
        // The state tells a server that cannot be reached from one that answers with errors.
        EXPECT_EQ(status.server, c.unreachable ? ServerState::Unreachable : ServerState::Errors);
        EXPECT_EQ(status.last_error, shown.last_error);
        // Only "waits" is counted; in the 500 runs "refused" has failed too, but has no next try.
        EXPECT_EQ(status.retrying, 1u);
        EXPECT_EQ(status.next_retry_at, shown.next_retry_at);
        // As the page reads them.
        const ojson said = to_json(status);
        EXPECT_EQ(said["server"], c.unreachable ? "unreachable" : "errors");
        EXPECT_EQ(said["retrying"], 1);
        EXPECT_EQ(said["last_error"], *shown.last_error);
        EXPECT_EQ(said["next_retry_at"], to_json(shown)["next_retry_at"]);
        EXPECT_EQ(to_json(shown)["max_attempts"], 5);
        // Still failing: nothing is tried before its next try.
        poll();
        // The poll moved the clock by 10 seconds of the 120, so the session must still be marked
        // failed.
        EXPECT_FALSE(row("waits")["sync_failed_reason"].is_null());

        failing = false;
        // In the unreachable runs the server itself was never down, so recovery means pointing the
        // queue at it again.
        if (c.unreachable) queue->set_config(account(server.base()));
        if (c.another_upload) {
            session("new", kTranscript, "claude-code", ++created);
            // Ten more seconds are not enough for the session's own next try, so it must be the
            // success of "new" that brings "waits" back.
            poll();
        } else {
            // Goes past the session's own next try, with no other upload to show that the server
            // is back.
            clock.advance(120s);
        }
        ASSERT_TRUE(wait_until([&] { return synced("waits"); }));
        EXPECT_TRUE(row("waits")["sync_failed_reason"].is_null());
        if (c.another_upload) {
            EXPECT_TRUE(synced("new"));
        }
        status = queue_manager::get_status(*queue);
        EXPECT_EQ(status.server, ServerState::Ok);
        EXPECT_EQ(status.retrying, 0u);
        // A refusal waits for the user.
        if (!c.unreachable) {
            poll();
            EXPECT_FALSE(row("refused")["sync_failed_reason"].is_null());
            // One check in this run, the refused one, even though the server has since recovered
            // and further polls ran.
            EXPECT_EQ(asked_for(kCheckHash, "refused"), refused_asked + 1);
            EXPECT_EQ(listed("refused").retry_count, 1u);
        }
    }
}

// At a start nothing is known of a failure but the stored text, so the choice is made from that
// alone. An answer that could not be parsed goes again here, although UploadRetry shows it is not
// counted as transient within a run; the 400 and 404 refusals stay failed.
TEST_F(UploadProcessor, AtTheNextStartWhatFailedForAPassingCauseGoesAgain) {
    struct Case {
        const char* sid;
        const char* reason;
        bool again;
    };
    const Case cases[] = {
        {"busy", "Hash check failed with status 503 Service Unavailable: later", true},
        {"limited", "Upload v2 failed with status 429 Too Many Requests: slow", true},
        {"down", "Failed to check hash: HTTP GET http://127.0.0.1:9 failed: Couldn't connect to server", true},
        {"garbled", "Failed to parse hash check response: missing field `needsUpload`", true},
        {"refused", "Upload v2 failed with status 400 Bad Request: no", false},
        {"gone", "Hash check failed with status 404 Not Found: no such tenant", false},
    };
    for (const auto& c : cases) {
        session(c.sid, kTranscript);
        sql("UPDATE agent_sessions SET sync_failed_reason = ? WHERE session_id = ?", {c.reason, c.sid});
    }
    // Never started, so nothing is uploaded and the rows show the effect of this one call.
    UploadQueue q(shared_store, nullptr, clock_owner);
    auto n = q.retry_passing_failures();
    ASSERT_TRUE(n) << n.error();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sid);
        EXPECT_EQ(row(c.sid)["sync_failed_reason"].is_null(), c.again);
        // Clearing the reason only makes the session eligible again; it does not mark it as
        // synced.
        EXPECT_EQ(row(c.sid)["synced_to_server"], 0);
    }
}

// The start's retry is left to the processor, which makes it once the store
// is open: asked of a store not open yet it neither fails nor is lost.
TEST_F(UploadProcessor, TheStartsRetryOfPassingFailuresWaitsForTheStoreToOpen) {
    session("busy", kTranscript);
    session("refused", kTranscript);
    sql("UPDATE agent_sessions SET sync_failed_reason = ? WHERE session_id = ?",
        {"Hash check failed with status 503 Service Unavailable: later", "busy"});
    sql("UPDATE agent_sessions SET sync_failed_reason = ? WHERE session_id = ?",
        {"Upload v2 failed with status 400 Bad Request: no", "refused"});
    // Closed at the start, as a held or read-only store is; opened later.
    const fs::path file = store.path();
    // The path was copied beforehand, because the same file is opened again below.
    store.close();
    UploadQueue q(shared_store, nullptr, clock_owner);
    q.retry_passing_failures_once_open();
    // Started while the store is closed: the request made above has to be kept until it can be
    // carried out.
    ASSERT_TRUE(q.start_processing());
    ASSERT_TRUE(store.open(file));
    // The clock is not moved in this test, so the retry must not depend on a poll being due.
    EXPECT_TRUE(wait_until([&] { return row("busy")["sync_failed_reason"].is_null(); }));
    // Stopped before the refused session is looked at, so the processor can no longer change the
    // row.
    q.stop();
    EXPECT_FALSE(row("refused")["sync_failed_reason"].is_null());
}

// A session already uploaded is sent again for its metrics only, and that update fails. The server
// holds the content, so the session must not end up as failed. After a passing cause the update
// goes once more when the server answers another upload; after a refusal it does not.
TEST_F(UploadProcessor, AFailedUpdateWithoutContentLeavesTheSessionSynced) {
    struct Case {
        const char* sid;
        int status;
        // 1 for a 400, which is final at once, and 5 for a 503 with its four waits.
        std::uint32_t attempts;
        bool goes_again;  // once another upload goes through
    };
    std::mutex mu;
    std::map<std::string, int> update_status;  // by session id, once its content is on the server
    server.on(kCheckHash, [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lk(mu);
        // Once a session is in the map the server says it holds the content, which turns the next
        // upload into an update without it.
        res.set_content(update_status.count(req.get_param_value("sessionId")) ? R"({"needsUpload":false})"
                                                                                : R"({"needsUpload":true})",
                        "application/json");
    });
    server.on(kUploadV2, [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lk(mu);
        const auto sid = ojson::parse(req.body)["sessionId"].get<std::string>();
        // Sessions not in the map keep the default answer, so first uploads and the "-other"
        // sessions go through.
        if (auto it = update_status.find(sid); it != update_status.end()) res.status = it->second;
    });
    start();
    std::int64_t created = 0;
    for (const Case& c : {Case{"refused", 400, 1, false}, Case{"busy", 503, 5, true}}) {
        SCOPED_TRACE(c.sid);
        session(c.sid, kTranscript, "claude-code", ++created);
        poll();
        ASSERT_TRUE(wait_until([&] { return synced(c.sid); }));
        {
            // Changed only after the first upload has succeeded, so that one is not affected.
            std::lock_guard lk(mu);
            update_status[c.sid] = c.status;
        }
        // Its metrics were worked out: the session goes again, without content.
        sql("INSERT INTO session_metrics (id, session_id, provider, timestamp, created_at) VALUES (?, ?, 'claude-code', 1, 1)",
            {std::string("m-") + c.sid, c.sid});
        // Makes the next poll pick up the session again, though its file has not changed.
        sql("UPDATE agent_sessions SET synced_to_server = 0 WHERE session_id = ?", {c.sid});
        poll();
        // Does not run for the refused case, where one try is all there is.
        for (std::uint32_t attempt = 1; attempt < c.attempts; ++attempt) {
            ASSERT_TRUE(wait_until([&] {
                auto p = queue->pending_items();
                return p.size() == 1 && p[0].retry_count == attempt;
            }));
            // Between tries the row must not show a failure either.
            EXPECT_TRUE(row(c.sid)["sync_failed_reason"].is_null());
            clock.advance(15s * (std::int64_t{1} << (attempt - 1)));
        }
        ASSERT_TRUE(wait_until([&] { return synced(c.sid); }));
        EXPECT_TRUE(row(c.sid)["sync_failed_reason"].is_null());
        EXPECT_TRUE(failed_ids().empty());
        EXPECT_EQ(queue_manager::get_status(*queue).failed, 0u);
        // The first upload with content plus the failed updates: 2 for "refused" and 6 for "busy".
        EXPECT_EQ(asked_for(kUploadV2, c.sid), 1 + c.attempts);
        // The server sets no body with the status, so the message ends after the colon.
        const std::string error = "Upload v2 failed with status " + std::to_string(c.status) + " " +
                                  upload::reason_phrase(c.status) + ": ";
        EXPECT_TRUE(logged("upload-queue", std::string("ERROR ✗ Update of ") + c.sid +
                                               ".jsonl without its content failed after " + std::to_string(c.attempts) +
                                               (c.attempts == 1 ? " attempt: " : " attempts: ") + error +
                                               "; the server holds its content, so the session stays synced" +
                                               (c.goes_again ? " and the update goes again once the server answers" : "")));
        {
            std::lock_guard lk(mu);
            // From here on the update would succeed, so whether it is sent depends on the
            // processor alone.
            update_status[c.sid] = 200;
        }
        const std::string other = std::string(c.sid) + "-other";
        session(other, kTranscript, "claude-code", ++created);
        poll();
        // This upload going through is what tells the processor that the server answers again.
        ASSERT_TRUE(wait_until([&] { return synced(other); }));
        poll();
        if (c.goes_again) {
            ASSERT_TRUE(wait_until([&] { return asked_for(kUploadV2, c.sid) == 2 + c.attempts; }));
        }
        poll();
        // One more poll must not add to the count: 7 for "busy", whose update went once more, and
        // still 2 for "refused".
        EXPECT_EQ(asked_for(kUploadV2, c.sid), (c.goes_again ? 2 : 1) + c.attempts);
        EXPECT_TRUE(synced(c.sid));
    }
}

// Moves a recorded file and records it at its new place. The content is unchanged, so the second
// post must carry the new path and project without the content, and a further recording at the
// same place must send nothing.
TEST_F(UploadProcessor, AMovedSessionTellsTheServerItsNewPathAndProjectOnce) {
    struct Case {
        const char* provider;
        const char* sid;
        const char* from;  // under home, with the project it is recorded under
        const char* to;
        const char* project_from;
        const char* project_to;
    };
    const std::string lines = "{\"type\":\"user\",\"timestamp\":\"2025-01-22T10:00:00Z\"}\n"
                              "{\"type\":\"user\",\"timestamp\":\"2025-01-22T10:05:00Z\"}\n";
    sync_mode("codex", "Transcript and Metrics");
    // The server answers as one would: content it holds is not asked for.
    std::mutex mu;
    // Hashes of the content received so far; both handlers use it under the lock, as they may run
    // on different threads.
    std::set<std::string> held;
    server.on(kCheckHash, [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lk(mu);
        res.set_content(held.count(req.get_param_value("fileHash")) ? R"({"needsUpload":false})"
                                                                     : R"({"needsUpload":true})",
                        "application/json");
    });
    server.on(kUploadV2, [&](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lk(mu);
        held.insert(ojson::parse(req.body)["fileHash"].get<std::string>());
    });
    start();
    for (const Case& c : {Case{"codex", "rollout-1", ".codex/sessions/2025/01/22/rollout-1.jsonl",
                               ".codex/sessions/2025/01/23/rollout-1.jsonl", "codex-proj", "codex-proj"},
                          Case{"claude-code", "claude-1", ".claude/projects/-w-alpha/claude-1.jsonl",
                               ".claude/projects/-w-beta/claude-1.jsonl", "-w-alpha", "-w-beta"}}) {
        SCOPED_TRACE(c.sid);
        const fs::path from = home.path() / c.from, to = home.path() / c.to;
        // The line with the id gives each session content of its own. With equal content the
        // second session's hash would already be held and its first upload would go without
        // content.
        write_file(from, lines + "{\"sid\":\"" + c.sid + "\"}\n");
        // Records the file with the real facts reader, under the path and project given, as is
        // done before and after the move.
        auto record = [&](const fs::path& p, const char* project) {
            ASSERT_TRUE(providers::db_helpers::insert_session_immediately(store, c.provider, project, c.sid, p,
                                                                          fs::file_size(p), std::nullopt,
                                                                          providers::db_helpers::read_session_file_facts)
                            .ok());
        };
        record(from, c.project_from);
        poll();
        ASSERT_TRUE(wait_until([&] { return synced(c.sid); }));
        fs::create_directories(to.parent_path());
        // A rename keeps the bytes and so the hash, which is why the server answers that it needs
        // no upload.
        fs::rename(from, to);
        record(to, c.project_to);
        poll();
        // The synced flag alone could still be the one from the first upload, so the second post
        // is waited for as well.
        ASSERT_TRUE(wait_until([&] { return asked_for(kUploadV2, c.sid) == 2 && synced(c.sid); }));
        // Called on the spot; collects this session's upload bodies in the order the server
        // received them.
        const auto posts = [&] {
            std::vector<ojson> out;
            for (const auto& r : server.seen(kUploadV2))
                if (auto b = ojson::parse(r.body); b["sessionId"] == c.sid) out.push_back(b);
            return out;
        }();
        ASSERT_EQ(posts.size(), 2u);
        EXPECT_EQ(posts[0]["filePath"], from.string());
        EXPECT_EQ(posts[1]["filePath"], to.string());
        EXPECT_EQ(posts[1]["projectName"], one("SELECT project_name FROM agent_sessions WHERE session_id = ?",
                                               {c.sid})["project_name"]);
        // For codex the project is the same before and after, so only the path changes; for
        // claude-code both do.
        EXPECT_EQ(posts[1]["projectName"], c.project_to);
        EXPECT_FALSE(posts[1].contains("content")) << "the server holds it";
        // Once: recorded again where it now is, it is not sent again.
        record(to, c.project_to);
        poll();
        poll();
        // The first upload and the one after the move; two more polls after the repeated recording
        // added none.
        EXPECT_EQ(asked_for(kUploadV2, c.sid), 2u);
    }
}
