/*
 * Numbers and timestamps each session event, then hands it to the broadcast channel. The counter
 * is behind a shared pointer, so copies of a bus draw from one sequence, which starts at 1.
 */
#include "events/bus.hpp"

namespace korvel::events {

EventBus::EventBus(std::size_t capacity, std::shared_ptr<const Clock> clock)
    : sender_(capacity),
      sequence_(std::make_shared<std::atomic<std::uint64_t>>(1)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()) {}

Result<std::uint64_t> EventBus::publish(const std::string& provider, SessionEventPayload payload) const {
    std::uint64_t seq = sequence_->fetch_add(1);
    SessionEvent ev{provider, std::move(payload), seq,
                    std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_->now())};
    // The number is already taken when a send fails, so the sequence can have gaps.
    if (!sender_.send(std::move(ev))) return err("Failed to publish event: channel closed");
    return seq;
}

}  // namespace korvel::events
