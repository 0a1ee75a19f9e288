/*
 * Drives the broadcast bus from a single thread: a test builds a bus, subscribes, publishes, then
 * polls its receivers and checks what comes out. A receive gives a variant that holds an event,
 * Empty, Lagged or Closed, and two small helpers build payloads and read an event's id back. Order
 * matters throughout, because a receiver gets only what is published after it subscribed.
 * Capacities are chosen per test, so that the ring stays roomy or overflows by a known number of
 * events.
 */
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>

#include "events/bus.hpp"
#include "manual_clock.hpp"

using namespace korvel;
using namespace korvel::events;

namespace {

SessionEventPayload updated(const std::string& id, std::uint64_t size = 1) {
    return SessionUpdated{id, "proj", "/tmp/" + id + ".jsonl", size};
}

// Throws std::bad_variant_access when the outcome is Empty, Lagged or Closed, so a missing event
// fails the calling test instead of comparing as an empty id.
std::string id_of(const Receiver<SessionEvent>::Outcome& o) {
    return std::get<SessionUpdated>(std::get<SessionEvent>(o).payload).session_id;
}

}  // namespace

TEST(EventBus, NumbersEventsAndFailsWithoutSubscribers) {
    EventBus bus(1000);
    auto failed = bus.publish("codex", updated("a"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to publish event: channel closed");

    auto rx = bus.subscribe();
    auto second = bus.publish("codex", updated("b"));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 2u);  // the failed attempt used up number 1
    EXPECT_EQ(*bus.publish("codex", updated("c")), 3u);

    auto got = rx.try_recv();
    const auto& ev = std::get<SessionEvent>(got);
    EXPECT_EQ(ev.provider, "codex");
    EXPECT_EQ(ev.sequence, 2u);
    EXPECT_EQ(id_of(got), "b");
}

TEST(EventBus, LateSubscriberSeesOnlyLaterEvents) {
    EventBus bus(1000);
    auto early = bus.subscribe();
    ASSERT_TRUE(bus.publish("claude-code", updated("before")));
    // Subscribing between the two publishes is the point: this receiver starts after "before",
    // while the early one still has both waiting.
    auto late = bus.subscribe();
    ASSERT_TRUE(bus.publish("claude-code", updated("after")));
    EXPECT_EQ(id_of(late.try_recv()), "after");
    EXPECT_TRUE(std::holds_alternative<Empty>(late.try_recv()));
    EXPECT_EQ(id_of(early.try_recv()), "before");
    EXPECT_EQ(id_of(early.try_recv()), "after");
}

TEST(EventBus, SlowSubscriberLagsPastTheRoundedCapacity) {
    EventBus bus(1000);
    // 1000 is rounded up to the next power of two, so the first loss comes with the 1025th untaken
    // event, not the 1001st.
    EXPECT_EQ(bus.capacity(), 1024u);
    auto rx = bus.subscribe();
    for (int i = 1; i <= 1024; ++i) ASSERT_TRUE(bus.publish("codex", updated(std::to_string(i))));
    // Exactly full: nothing lost yet.
    EXPECT_EQ(id_of(rx.try_recv()), "1");

    EventBus bus2(1000);
    auto rx2 = bus2.subscribe();
    // One event more than the ring holds: event 1 is pushed out, the first receive reports one
    // missed, and the next goes on with event 2.
    for (int i = 1; i <= 1025; ++i) ASSERT_TRUE(bus2.publish("codex", updated(std::to_string(i))));
    auto lag = rx2.try_recv();
    ASSERT_TRUE(std::holds_alternative<Lagged>(lag));
    EXPECT_EQ(std::get<Lagged>(lag).missed, 1u);
    EXPECT_EQ(id_of(rx2.try_recv()), "2");
}

TEST(EventBus, EverySubscriberGetsItsOwnCopyInOrder) {
    EventBus bus(4);
    auto a = bus.subscribe();
    auto b = bus.subscribe();
    for (const char* id : {"x", "y", "z"}) ASSERT_TRUE(bus.publish("opencode", updated(id)));
    // Pointers, since a braced list of the receivers themselves would copy them. The first is
    // drained completely before the second is read, which shows that reading from one takes
    // nothing from the other.
    for (auto* rx : {&a, &b})
        for (const char* id : {"x", "y", "z"}) EXPECT_EQ(id_of(rx->try_recv()), id);
}

// The ring holds an event only until every subscriber has it: a full ring
// of events long delivered would stay in memory for as long as the host runs.
TEST(EventBus, HoldsOnlyWhatASubscriberHasYetToTake) {
    EventBus bus(1000);
    // Optionals, so that the slow receiver can be destroyed halfway through the test.
    std::optional<Receiver<SessionEvent>> fast(bus.subscribe()), slow(bus.subscribe());
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(bus.publish("github-copilot", updated(std::to_string(i))));
    EXPECT_EQ(bus.held(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(id_of(fast->try_recv()), std::to_string(i));
    EXPECT_EQ(bus.held(), 10u);  // the slow one has yet to take them
    for (int i = 0; i < 4; ++i) EXPECT_EQ(id_of(slow->try_recv()), std::to_string(i));
    // Four of the ten have now been taken by both receivers, which leaves 10 - 4 = 6.
    EXPECT_EQ(bus.held(), 6u);
    for (int i = 4; i < 10; ++i) EXPECT_EQ(id_of(slow->try_recv()), std::to_string(i));
    EXPECT_EQ(bus.held(), 0u);

    // One that leaves with events untaken leaves nothing held for it.
    for (const char* id : {"x", "y", "z"}) ASSERT_TRUE(bus.publish("opencode", updated(id)));
    for (const char* id : {"x", "y", "z"}) EXPECT_EQ(id_of(fast->try_recv()), id);
    EXPECT_EQ(bus.held(), 3u);
    slow.reset();
    EXPECT_EQ(bus.held(), 0u);

    // Nor after a lag: what is taken after it is let go too.
    EventBus small(4);
    auto rx = small.subscribe();
    // Six events into a ring of four: 0 and 1 are lost, 2 to 5 remain to be read after the lag
    // report.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(small.publish("codex", updated(std::to_string(i))));
    EXPECT_TRUE(std::holds_alternative<Lagged>(rx.try_recv()));
    for (int i = 2; i < 6; ++i) EXPECT_EQ(id_of(rx.try_recv()), std::to_string(i));
    EXPECT_TRUE(std::holds_alternative<Empty>(rx.try_recv()));
    EXPECT_EQ(small.held(), 0u);
}

TEST(EventBus, ClosesWhenTheLastSenderGoes) {
    std::optional<EventBus> bus(std::in_place, 8);
    auto rx = bus->subscribe();
    // A copy is a second sender on the same channel, so destroying the first one below must not
    // close it.
    EventBus clone = *bus;
    ASSERT_TRUE(bus->publish("codex", updated("kept")));
    bus.reset();
    EXPECT_EQ(id_of(rx.try_recv()), "kept");  // still delivered after a sender left
    EXPECT_TRUE(std::holds_alternative<Empty>(rx.try_recv()));
    { EventBus last = std::move(clone); }
    // The clone was moved into a variable that died with its block, so no sender is left and the
    // outcome is Closed rather than Empty.
    EXPECT_TRUE(std::holds_alternative<Closed>(rx.recv()));
}

TEST(EventBus, StampsEventsWithItsClock) {
    using namespace std::chrono_literals;
    auto clock = std::make_shared<test::ManualClock>(Clock::SysTime{} + 1'700'000'000s);
    EventBus bus(8, clock);
    auto rx = bus.subscribe();
    ASSERT_TRUE(bus.publish("codex", updated("a")));
    clock->advance(1500ms);
    ASSERT_TRUE(bus.publish("codex", updated("b")));
    // Both events are received after the clock moved, yet the first keeps the earlier time: the
    // stamp is taken on publishing, not on receiving.
    EXPECT_EQ(std::get<SessionEvent>(rx.try_recv()).timestamp.time_since_epoch(), 1'700'000'000s);
    EXPECT_EQ(std::get<SessionEvent>(rx.try_recv()).timestamp.time_since_epoch(), 1'700'000'001'500ms);
}
