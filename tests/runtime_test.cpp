// The task runtime is bounded: a flood of tasks is queued up to a limit and
// then refused with an error, never an unbounded number of threads.

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>

#include "commands/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "runtime.hpp"
#include "test_support.hpp"

namespace korvel {
namespace {

// Holds tasks until released.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return open; });
    }
    void release() {
        std::lock_guard lk(mu);
        open = true;
        cv.notify_all();
    }
};

TEST(Runtime, QueuesUpToItsBoundThenRefusesAndRunsEverythingAccepted) {
    // Two workers and three queue places: with both workers held at the gate, the sixth spawn is
    // the first with nowhere to go.
    Runtime rt(Runtime::Limits{2, 3});
    Gate gate;
    std::atomic<int> ran{0};
    std::latch both_busy(2);
    auto blocked = [&] {
        both_busy.count_down();
        gate.wait();
        ++ran;
    };
    ASSERT_TRUE(rt.spawn(blocked));
    ASSERT_TRUE(rt.spawn(blocked));
    // Both blocked tasks have to be running, not queued, before the queue is filled. A task still
    // waiting for its worker would take one of the three places, and the last of the short tasks
    // could be refused.
    both_busy.wait();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(rt.spawn([&] { ++ran; }));
    auto refused = rt.spawn([&] { ++ran; });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.code(), ErrorCode::Limit);
    EXPECT_EQ(rt.worker_count(), 2u);

    gate.release();
    rt.shutdown();  // runs what was accepted, then joins
    // Two held tasks and three queued ones; the refused task would have made it six.
    EXPECT_EQ(ran.load(), 5);
    auto late = rt.spawn([] {});
    EXPECT_EQ(late.code(), ErrorCode::Unavailable);
}

TEST(Runtime, ATaskThatThrowsDoesNotEndItsWorker) {
    Runtime rt(Runtime::Limits{1, 8});
    std::atomic<bool> after{false};
    // With a single worker there is no other thread to pick up the second task if the exception
    // ended the first.
    ASSERT_TRUE(rt.spawn([] { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(rt.spawn([&] { after = true; }));
    rt.shutdown();
    EXPECT_TRUE(after.load());
}

TEST(Runtime, DispatcherAnswersARefusedCommandWithAnError) {
    test::TempHome home;
    auto state = std::make_shared<commands::AppState>(events::EventBus(16));
    state->runtime = std::make_shared<Runtime>(Runtime::Limits{1, 1});
    // Shutting down first makes the spawn fail. dispatch still returns true, and the refusal
    // reaches the callback before dispatch returns, so `answer` can be read without waiting.
    state->runtime->shutdown();
    commands::Dispatcher d(state, nullptr);
    std::optional<Result<ojson>> answer;
    ASSERT_TRUE(d.dispatch("load_config_command", ojson::object(), [&](Result<ojson> r) { answer = std::move(r); }));
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->ok());
    EXPECT_EQ(answer->error(), "The task runtime is shutting down");
}

}  // namespace
}  // namespace korvel
