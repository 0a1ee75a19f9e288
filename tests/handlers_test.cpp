/*
 * Runs the database and frontend handlers on a real EventBus, with test doubles in place of the
 * database and the interface. A published event reaches each handler on its own thread, which
 * calls the recorder or the emitter; the doubles store what they got under a mutex, and the test
 * polls with wait_until before it checks. Some recorders block on a condition variable so that
 * events pile up behind them in a known way. The tests end by asking the shutdown coordinator to
 * stop and then joining the handlers they started.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "settings.hpp"
#include "events/handlers.hpp"
#include "logging.hpp"
#include "test_support.hpp"

using namespace korvel;
using namespace korvel::events;
using namespace korvel::test;

namespace {

// Keeps the emitted events in order. emit runs on the handler's thread while the test polls, hence
// the mutex. count takes the same non-recursive mutex, so it must not be called with mu held.
class CapturingEmitter final : public EventEmitter {
public:
    Status emit(const std::string& event, const ojson& payload) override {
        std::lock_guard lk(mu);
        seen.emplace_back(event, payload);
        return {};
    }
    std::size_t count() {
        std::lock_guard lk(mu);
        return seen.size();
    }
    std::mutex mu;
    std::vector<std::pair<std::string, ojson>> seen;
};

// One recorder call as plain values. The hash is reduced to whether one was given.
struct Recorded {
    std::string provider, project, session;
    fs::path path;
    std::uint64_t size;
    bool has_hash;
};

// Stands in for the database. The function from recorder() holds a pointer to this probe, so the
// probe must outlive the handler using it, and a test sets result before starting the handler
// because result is read without the lock.
struct RecorderProbe {
    std::mutex mu;
    std::vector<Recorded> calls;
    std::function<Status(const std::string&)> result = [](const std::string&) { return Status{}; };

    SessionRecorder recorder() {
        return [this](const std::string& provider, const std::string& project, const std::string& session,
                      const fs::path& path, std::uint64_t size, const std::optional<std::string>& hash) {
            // Runs before the lock is taken: a result that blocks does not block count(), and a
            // call is counted once its result is known, whether it succeeded or failed.
            auto r = result(session);
            std::lock_guard lk(mu);
            calls.push_back({provider, project, session, path, size, hash.has_value()});
            return r;
        };
    }
    std::size_t count() {
        std::lock_guard lk(mu);
        return calls.size();
    }
};

SessionEventPayload updated(const std::string& id, std::uint64_t size = 10) {
    return SessionUpdated{id, "proj", "/s/" + id + ".jsonl", size};
}

std::vector<std::string> log_messages(const TempHome& home, const std::string& name) {
    std::vector<std::string> out;
    // Each log line is a JSON object of its own; a line that does not parse throws and fails the
    // test.
    for (const auto& l : read_lines(home.korvel() / "logs" / (name + ".log")))
        out.push_back(ojson::parse(l)["message"].get<std::string>());
    return out;
}

}  // namespace

TEST(EventHandlers, OneEventIsRecordedOnceAndAnnouncedToTheInterface) {
    TempHome home;
    EventBus bus(1000);
    shutdown::ShutdownCoordinator stop;
    RecorderProbe probe;
    auto emitter = std::make_shared<CapturingEmitter>();
    auto db = DatabaseEventHandler::start(DatabaseEventHandler(bus, stop, probe.recorder()));
    auto fe = FrontendEventHandler::start(FrontendEventHandler(emitter, bus, stop));

    ASSERT_TRUE(bus.publish("claude-code", updated("s-1", 42)));
    // One live update gives one recording but two emits, "session-updated" and then
    // "session-activity".
    ASSERT_TRUE(wait_until([&] { return probe.count() == 1 && emitter->count() == 2; }));
    {
        std::lock_guard lk(probe.mu);
        const auto& c = probe.calls[0];
        EXPECT_EQ(c.provider, "claude-code");
        EXPECT_EQ(c.project, "proj");
        EXPECT_EQ(c.session, "s-1");
        EXPECT_EQ(c.path, "/s/s-1.jsonl");
        EXPECT_EQ(c.size, 42u);
        EXPECT_FALSE(c.has_hash);
    }
    EXPECT_EQ(emitter->seen[0].first, "session-updated");
    EXPECT_EQ(emitter->seen[0].second, "s-1");
    EXPECT_EQ(emitter->seen[1].first, "session-activity");
    EXPECT_EQ(emitter->seen[1].second, "s-1");

    ASSERT_TRUE(stop.shutdown());
    // Joining first lets both threads finish, so the counts of shutdown lines below are final.
    db.join();
    fe.join();
    auto msgs = log_messages(home, "events");
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Database handler gracefully shutting down"), 1);
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Frontend handler gracefully shutting down"), 1);
    // Both receivers are gone now, so publishing fails.
    EXPECT_FALSE(bus.publish("claude-code", updated("late")));
}

// The page counts a session live on "session-activity": a file the catch-up
// found written while the program was away is recorded and announced as
// updated, never as activity.
TEST(EventHandlers, OnlyAFileSeenBeingWrittenIsAnnouncedAsActivity) {
    TempHome home;
    EventBus bus(1000);
    shutdown::ShutdownCoordinator stop;
    auto emitter = std::make_shared<CapturingEmitter>();
    auto fe = FrontendEventHandler::start(FrontendEventHandler(emitter, bus, stop));
    ASSERT_TRUE(bus.publish("claude-code", SessionUpdated{"past", "proj", "/s/past.jsonl", 10, true}));
    ASSERT_TRUE(bus.publish("claude-code", SessionUpdated{"now", "proj", "/s/now.jsonl", 10, false}));
    // "past" is flagged true and gives one emit, "now" gives two, so three in all.
    ASSERT_TRUE(wait_until([&] { return emitter->count() == 3; }));
    {
        std::lock_guard lk(emitter->mu);
        std::vector<std::string> seen;
        for (const auto& [event, payload] : emitter->seen) seen.push_back(event + " " + payload.get<std::string>());
        EXPECT_EQ(seen, (std::vector<std::string>{"session-updated past", "session-updated now", "session-activity now"}));
    }
    stop.shutdown();
    fe.join();
}

TEST(EventHandlers, RecordingFailureIsLoggedUnderTheEventsProvider) {
    TempHome home;
    EventBus bus(1000);
    shutdown::ShutdownCoordinator stop;
    RecorderProbe probe;
    probe.result = [](const std::string& id) { return id == "bad" ? Status(err("disk full")) : Status{}; };
    auto db = DatabaseEventHandler::start(DatabaseEventHandler(bus, stop, probe.recorder()));
    ASSERT_TRUE(bus.publish("codex", updated("bad")));
    ASSERT_TRUE(bus.publish("codex", updated("good")));
    // The refused recording counts too, so 2 shows that the handler went on after the failure.
    ASSERT_TRUE(wait_until([&] { return probe.count() == 2; }));
    // The error is logged after the recorder returns, so the count alone does not prove that the
    // line has been written.
    ASSERT_TRUE(wait_until([&] {
        return fs::exists(home.korvel() / "logs" / "codex.log") && !log_messages(home, "codex").empty();
    }));
    // Comparing the whole list also shows that "good" left no line in this log.
    EXPECT_EQ(log_messages(home, "codex"), std::vector<std::string>{"Database handler error: disk full"});
    stop.shutdown();
    db.join();
}

TEST(EventHandlers, DatabaseHandlerThatFallsBehindLogsTheLagAndGoesOn) {
    TempHome home;
    EventBus bus(1000);
    shutdown::ShutdownCoordinator stop;
    RecorderProbe probe;
    std::mutex gate_mu;
    std::condition_variable gate_cv;
    bool open = false;
    // Set on the handler's thread and read by the test's, so it is atomic.
    std::atomic<bool> in_first{false};
    probe.result = [&](const std::string& id) {
        if (id == "0") {
            in_first = true;
            std::unique_lock lk(gate_mu);
            gate_cv.wait(lk, [&] { return open; });
        }
        return Status{};
    };
    auto emitter = std::make_shared<CapturingEmitter>();
    auto db = DatabaseEventHandler::start(DatabaseEventHandler(bus, stop, probe.recorder()));
    auto fe = FrontendEventHandler::start(FrontendEventHandler(emitter, bus, stop));
    ASSERT_TRUE(bus.publish("codex", updated("0")));
    // Event 0 has to be off the bus before the flood. Were it still queued, 1,027 events would
    // compete for the 1,024 places and three would be lost instead of two.
    ASSERT_TRUE(wait_until([&] { return in_first.load(); }));
    // While the handler is stuck on event 0, 1,026 more arrive: 2 are lost.
    for (int i = 1; i <= 1026; ++i) ASSERT_TRUE(bus.publish("codex", updated(std::to_string(i))));
    {
        // Changed under the mutex the waiter checks it with, so the wake-up cannot fall between
        // its check and its sleep.
        std::lock_guard lk(gate_mu);
        open = true;
    }
    gate_cv.notify_all();
    // Event 0 and the 1,024 events still held. A bus made with 1000 holds 1,024 here, so of 1 to
    // 1026 the ids 1 and 2 are gone and 3 comes next.
    ASSERT_TRUE(wait_until([&] { return probe.count() == 1 + 1024; }));
    {
        std::lock_guard lk(probe.mu);
        EXPECT_EQ(probe.calls[1].session, "3");  // the oldest one the bus still held
        EXPECT_EQ(probe.calls.back().session, "1026");
    }
    auto msgs = log_messages(home, "events");
    // Both lost events share a single line that carries their number.
    EXPECT_EQ(msgs, std::vector<std::string>{"Database handler lagged 2 events"});
    stop.shutdown();
    db.join();
    fe.join();
}

TEST(EventHandlers, QueuedNotificationsAreRecordedTogetherAndRepeatsOfAPendingFileMerge) {
    TempHome home;
    EventBus bus(1000);
    shutdown::ShutdownCoordinator stop;
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> in_first{false};
    std::vector<std::vector<std::pair<std::string, std::uint64_t>>> batches;
    // Gets a whole batch and returns one Status per event, in the same order. It notes each batch
    // before blocking, so the test can tell when the first one has begun.
    SessionBatchRecorder recorder = [&](const std::vector<SessionEvent>& events) {
        std::vector<std::pair<std::string, std::uint64_t>> seen;
        for (const auto& ev : events) {
            const auto& p = std::get<SessionUpdated>(ev.payload);
            seen.emplace_back(p.session_id, p.file_size);
        }
        std::unique_lock lk(mu);
        batches.push_back(seen);
        in_first = true;
        // Waiting releases mu, which lets the test set open. Since open stays true, the second
        // batch passes straight through.
        cv.wait(lk, [&] { return open; });
        // A default Status means success, so the loop fills in just the refused ones.
        std::vector<Status> out(events.size());
        for (std::size_t i = 0; i < events.size(); ++i)
            if (seen[i].first == "bad") out[i] = err("refused");
        return out;
    };
    auto db = DatabaseEventHandler::start(DatabaseEventHandler(bus, stop, recorder));
    ASSERT_TRUE(bus.publish("claude-code", updated("x", 1)));
    // x must already be in the recorder; otherwise the later events could join it in the first
    // batch.
    ASSERT_TRUE(wait_until([&] { return in_first.load(); }));
    // While x is being recorded: x again is a new recording, but its repeats
    // and y's merge into one each, the last size winning.
    for (auto [id, size] : std::vector<std::pair<std::string, std::uint64_t>>{{"y", 5}, {"x", 2}, {"bad", 1}, {"y", 6}, {"x", 3}})
        ASSERT_TRUE(bus.publish("claude-code", updated(id, size)));
    // The same session file of another provider is another session.
    ASSERT_TRUE(bus.publish("codex", updated("y", 7)));
    {
        std::lock_guard lk(mu);
        open = true;
    }
    cv.notify_all();
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lk(mu);
        return batches.size() == 2;
    }));
    {
        std::lock_guard lk(mu);
        using B = std::vector<std::pair<std::string, std::uint64_t>>;
        EXPECT_EQ(batches[0], (B{{"x", 1}}));
        // A merged event keeps the place of its first arrival and takes the last size: y came with
        // 5 and then 6, x with 2 and then 3. The codex y stays separate at the end because its
        // provider differs.
        EXPECT_EQ(batches[1], (B{{"y", 6}, {"x", 3}, {"bad", 1}, {"y", 7}}));
    }
    // The file can exist before its line is written: wait for the line itself.
    ASSERT_TRUE(wait_until([&] {
        return fs::exists(home.korvel() / "logs" / "claude-code.log") && !log_messages(home, "claude-code").empty();
    }));
    // Only the third Status of the second batch is an error, and it lands in the log of that
    // event's provider without failing its neighbours.
    EXPECT_EQ(log_messages(home, "claude-code"), std::vector<std::string>{"Database handler error: refused"});
    stop.shutdown();
    db.join();
}
