#pragma once
#include <atomic>
#include <memory>

#include "error.hpp"
#include "events/broadcast.hpp"
#include "events/types.hpp"
#include "util/clock.hpp"

namespace korvel::events {

class EventBus {
public:
    // Events are stamped with `clock`'s time; the system's when null.
    explicit EventBus(std::size_t capacity, std::shared_ptr<const Clock> clock = nullptr);

    // Stamps the next sequence number and the time, and sends. Never blocks.
    Result<std::uint64_t> publish(const std::string& provider, SessionEventPayload payload) const;
    Receiver<SessionEvent> subscribe() const { return sender_.subscribe(); }
    std::size_t capacity() const { return sender_.capacity(); }
    // Events the slowest subscriber has yet to take.
    std::uint64_t backlog() const { return sender_.backlog(); }
    // Events still held for a subscriber that has yet to take them.
    std::size_t held() const { return sender_.held(); }

private:
    Sender<SessionEvent> sender_;
    std::shared_ptr<std::atomic<std::uint64_t>> sequence_;
    std::shared_ptr<const Clock> clock_;
};

}  // namespace korvel::events
