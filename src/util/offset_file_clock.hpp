#pragma once
// A wall clock moved by a file, for tests that step the clock of a host
// running in another process: the file holds an offset in seconds (say
// "-3600"), added to the system's wall clock and read again whenever the
// file changes. The steady clock is the system's, untouched. Only a host
// told of such a file by its environment uses it.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <tuple>

#include "util/clock.hpp"

namespace korvel {

// The environment variable naming the file, read by the headless host.
inline constexpr const char* kTestClockFileEnv = "KORVEL_TEST_CLOCK_FILE";

class OffsetFileClock final : public Clock {
public:
    explicit OffsetFileClock(std::filesystem::path file);
    // The system's wall clock plus the file's offset; no offset while the
    // file is absent, or holds anything but a whole number of seconds
    // within ten years.
    SysTime now() const override;
    SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::seconds offset() const;

private:
    const std::filesystem::path file_;
    mutable std::mutex mu_;
    // What the file was when last read: inode, size, change and modification times.
    mutable std::tuple<unsigned long, long long, long long, long long> seen_{};  // guarded by mu_
    mutable bool read_ = false;                                                // guarded by mu_
    mutable std::chrono::seconds offset_{0};                                   // guarded by mu_
};

}  // namespace korvel
