#pragma once
#include <chrono>
#include <mutex>

#include "util/clock.hpp"

namespace korvel::test {

// A clock that moves only when told to; advance() moves both sides,
// step_wall() the wall clock alone.
class ManualClock final : public Clock {
public:
    explicit ManualClock(SysTime start = SysTime{}) : sys_(start) {}
    SysTime now() const override {
        std::lock_guard lk(mu_);
        return sys_;
    }
    SteadyTime steady_now() const override {
        std::lock_guard lk(mu_);
        return steady_;
    }
    void advance(std::chrono::nanoseconds d) {
        std::lock_guard lk(mu_);
        sys_ += std::chrono::duration_cast<SysTime::duration>(d);
        steady_ += std::chrono::duration_cast<SteadyTime::duration>(d);
    }

    // The wall clock alone, as when the user or a time server sets it.
    void step_wall(std::chrono::nanoseconds d) {
        std::lock_guard lk(mu_);
        sys_ += std::chrono::duration_cast<SysTime::duration>(d);
    }

private:
    mutable std::mutex mu_;
    SysTime sys_;
    SteadyTime steady_{};
};

}  // namespace korvel::test
