#pragma once
// Sessions written while the program was not running: after the watchers
// start, the session files of every enabled provider are compared with what
// the store holds (path, size and time of the last recording), and what is
// new or changed is published on the event bus for the database handler to
// record, like a watcher's change. Gemini Code and OpenCode sessions are
// converted into the transcript cache first, but only those whose sources
// changed since their transcript was written. Before this pass such files
// stayed unrecorded until they changed again. A session that takes more
// than a quick reading is handled after the quick ones of every provider,
// as the watchers send such files to their background readers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "database/store.hpp"
#include "events/bus.hpp"

namespace korvel::providers::catch_up {

struct Options {
    // A Gemini chat, OpenCode session or Copilot document larger than this,
    // or (Gemini, OpenCode) slower to convert, waits for the others.
    std::uint64_t quick_bytes = 8ull << 20;
    std::chrono::milliseconds quick_time{250};
};

// One pass; returns early, between files and inside a long conversion,
// once `stop` is set. Returns how many sessions it published.
std::size_t run(database::Store& store, const events::EventBus& bus, const std::atomic<bool>& stop,
                const Options& options = {});

// The pass on a thread of its own; destruction asks it to stop and joins it.
class CatchUp {
public:
    CatchUp(std::shared_ptr<database::Store> store, events::EventBus bus);
    ~CatchUp();
    CatchUp(const CatchUp&) = delete;
    CatchUp& operator=(const CatchUp&) = delete;
    void stop_and_join();

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace korvel::providers::catch_up
