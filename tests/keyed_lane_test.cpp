// The keyed lane under the slow readers of the recording, the Gemini chats
// and the OpenCode sessions: what a repeat of a name does, the bound, and
// stopping while work is done.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "util/keyed_lane.hpp"

using korvel::test::wait_until;
using korvel::util::KeyedLane;

namespace {

using Lane = KeyedLane<int>;
using Handed = Lane::Handed;

// A lane whose jobs wait until let go (or until the lane stops), noting
// "name=work" as each starts.
struct Held {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int running = 0;
    std::vector<std::string> started;
    std::vector<std::string> told;  // the Afters, with what a merge of their name said then
    std::unique_ptr<Lane> lane;

    Held(std::size_t threads, std::size_t keys) {
        lane = std::make_unique<Lane>(threads, keys, [this](const std::string& key, const int& work) -> Lane::After {
            std::unique_lock lk(mu);
            started.push_back(key + "=" + std::to_string(work));
            ++running;
            cv.notify_all();
            // Asks the stop as a reader does between reads.
            while (!open && !lane->stopping()) cv.wait_for(lk, std::chrono::milliseconds(1));
            --running;
            cv.notify_all();
            if (key != "tell") return {};
            return [this, key] {
                const bool held = lane->merge(key, 0);
                std::lock_guard lk2(mu);
                told.push_back(key + (held ? " held" : " free"));
                cv.notify_all();
            };
        });
    }
    bool wait_running(int n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(20), [&] { return running == n; });
    }
    void let_go() {
        std::lock_guard lk(mu);
        open = true;
        cv.notify_all();
    }
    std::vector<std::string> seen() {
        std::lock_guard lk(mu);
        return started;
    }
};

struct Step {
    std::string key;
    int work;
    Handed handed;
};

bool wait_until_empty(const Lane& lane) {
    return wait_until([&] { return lane.size() == 0; });
}

}  // namespace

TEST(KeyedLane, RepeatsMergeTheBoundRefusesAndStoppingDropsWhatWaits) {
    struct Case {
        const char* name;
        std::size_t threads, keys;
        std::vector<Step> held;  // each handed once the one before runs
        std::vector<Step> then;  // handed while those are held
        bool stop;               // stop instead of letting go
        std::vector<Step> later; // handed once all is done
        std::vector<std::string> started;
    };
    const std::vector<Case> cases = {
        {"a name handed again while it waits is done once, with the latest",
         1, 64, {{"a", 1, Handed::Queued}}, {{"b", 1, Handed::Queued}, {"b", 2, Handed::Merged}, {"c", 1, Handed::Queued}},
         false, {}, {"a=1", "b=2", "c=1"}},
        {"a name handed again while it is done is done once more, after those waiting",
         1, 64, {{"a", 1, Handed::Queued}}, {{"a", 2, Handed::Merged}, {"b", 1, Handed::Queued}, {"a", 3, Handed::Merged}},
         false, {}, {"a=1", "b=1", "a=3"}},
        {"at the bound a new name is refused and the held ones still merge",
         1, 2, {{"a", 1, Handed::Queued}},
         {{"b", 1, Handed::Queued}, {"c", 1, Handed::Full}, {"a", 2, Handed::Merged}, {"b", 2, Handed::Merged}},
         false, {}, {"a=1", "b=2", "a=2"}},
        {"a name refused at the bound is taken once there is room",
         1, 1, {{"a", 1, Handed::Queued}}, {{"b", 1, Handed::Full}}, false, {{"b", 2, Handed::Queued}}, {"a=1", "b=2"}},
        {"without threads every name is refused", 0, 64, {}, {{"a", 1, Handed::Full}}, false, {}, {}},
        {"two threads do two names at once", 2, 64, {{"a", 1, Handed::Queued}, {"b", 1, Handed::Queued}},
         {{"c", 1, Handed::Queued}}, false, {}, {"a=1", "b=1", "c=1"}},
        {"stopping ends the job in progress and drops the waiting and the repeats",
         1, 64, {{"a", 1, Handed::Queued}}, {{"b", 1, Handed::Queued}, {"a", 2, Handed::Merged}}, true, {}, {"a=1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Held h(c.threads, c.keys);
        int running = 0;
        for (const auto& s : c.held) {
            EXPECT_EQ(h.lane->hand(s.key, s.work), s.handed) << s.key;
            ASSERT_TRUE(h.wait_running(++running));
        }
        for (const auto& s : c.then) EXPECT_EQ(h.lane->hand(s.key, s.work), s.handed) << s.key << "=" << s.work;
        if (c.stop) {
            h.lane->stop();  // returns: the job saw the stop, the thread is joined
            EXPECT_EQ(h.seen(), c.started);
            // Taken after the stop, never done.
            EXPECT_EQ(h.lane->hand("late", 1), Handed::Queued);
            h.lane->stop();
            h.lane.reset();
            EXPECT_EQ(h.seen(), c.started);
            continue;
        }
        h.let_go();
        ASSERT_TRUE(wait_until_empty(*h.lane));
        for (const auto& s : c.later) EXPECT_EQ(h.lane->hand(s.key, s.work), s.handed) << s.key << "=" << s.work;
        ASSERT_TRUE(wait_until_empty(*h.lane));
        EXPECT_EQ(h.seen(), c.started);
    }
}

// What a job leaves for after runs once the name is let go: whoever it
// tells and hands the name again starts a new job rather than merging into
// the finished one.
TEST(KeyedLane, WhatAJobLeavesForAfterFindsTheNameFree) {
    Held h(1, 64);
    EXPECT_EQ(h.lane->hand("tell", 1), Handed::Queued);
    ASSERT_TRUE(h.wait_running(1));
    h.let_go();
    std::unique_lock lk(h.mu);
    ASSERT_TRUE(h.cv.wait_for(lk, std::chrono::seconds(20), [&] { return !h.told.empty(); }));
    EXPECT_EQ(h.told, std::vector<std::string>{"tell free"});
}
