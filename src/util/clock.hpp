#pragma once
// Time as a seam: background work that waits on wall-clock or elapsed time
// asks a Clock, so tests can move time instead of sleeping (their
// ManualClock is in tests/manual_clock.hpp).

#include <chrono>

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

}  // namespace korvel
