#pragma once
// Time as a seam: background work that waits on wall-clock or elapsed time
// asks a Clock, so tests can move time instead of sleeping.

#include <chrono>
#include <mutex>

namespace korvel {

class Clock {
public:
    using SysTime = std::chrono::system_clock::time_point;
    using SteadyTime = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual SysTime now() const = 0;
    virtual SteadyTime steady_now() const = 0;
};

class SystemClock final : public Clock {
public:
    SysTime now() const override { return std::chrono::system_clock::now(); }
    SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
};

// A clock that moves only when told to.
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

private:
    mutable std::mutex mu_;
    SysTime sys_;
    SteadyTime steady_{};
};

}  // namespace korvel
