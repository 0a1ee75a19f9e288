#pragma once
// One copy of the program per home: a lock on the ~/.korvel directory, on
// the home above it, and on ~/.korvel/instance.lock where that is a plain
// file, held for the life of the process. Whatever sits at instance.lock, a second copy is refused.
// The kernel lets it go when the process ends, however it ends, so a
// crashed copy never blocks the next start.
//
// Beside it, the window listens on a FIFO (~/.korvel/instance.raise) so that
// a second launch can ask the running window to come to the front.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "error.hpp"
#include "util/file_io.hpp"

namespace korvel::instance {

namespace fs = std::filesystem;

class InstanceLock {
public:
    InstanceLock(InstanceLock&&) noexcept = default;
    InstanceLock& operator=(InstanceLock&&) noexcept = default;
    // Takes the lock of the home whose configuration directory is `dir`
    // (which must exist). Fails with ErrorCode::Busy, naming the directory,
    // while another process holds it; with the system's text, naming the
    // file, when neither the directory nor the file can be locked.
    static Result<InstanceLock> acquire(const fs::path& dir);
    const fs::path& dir() const { return dir_; }
    // When the directory locked is no longer the one at its path (removed
    // while we run, or replaced), makes it again (owner only) when missing
    // and takes the lock on the one there now: true then, false when there
    // was nothing to do. Fails as acquire() does, the lock held so far kept.
    Result<bool> renew();

private:
    InstanceLock(file_io::Fd home_fd, file_io::Fd dir_fd, file_io::Fd file_fd, fs::path dir)
        : home_fd_(std::move(home_fd)), dir_fd_(std::move(dir_fd)), file_fd_(std::move(file_fd)), dir_(std::move(dir)) {}
    // `home`: the lock already held on the directory above `dir`, if any.
    static Result<InstanceLock> acquire(const fs::path& dir, file_io::Fd home);
    // home_fd_: the directory above (the home), which outlives a removal of
    // `dir`, so no second copy gets in while `dir` is being made again.
    file_io::Fd home_fd_, dir_fd_, file_fd_;
    fs::path dir_;
};

// Keeps the home's own folders while the program runs: every second it
// checks that the directory locked is still there, and makes it again with
// its providers/ and logs/ folders and takes the lock anew when it is not,
// so that a second copy started after a clean-up of ~/.korvel is refused
// still. `tell` gets a line for each renewal and each failure (the same
// failure once); it runs on the keeper's own thread, joined on destruction.
class HomeKeeper {
public:
    using Tell = std::function<void(bool failed, const std::string& line)>;
    HomeKeeper(InstanceLock lock, Tell tell);
    ~HomeKeeper();
    HomeKeeper(const HomeKeeper&) = delete;
    HomeKeeper& operator=(const HomeKeeper&) = delete;
    const InstanceLock& lock() const { return lock_; }

private:
    void check();
    InstanceLock lock_;
    Tell tell_;
    std::string last_failure_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

// The running copy's answer to "come to the front": a FIFO it reads, made
// anew by the holder of the lock. Reading end, non-blocking; -1 on failure
// (the text in `why`). Its own writing end is kept open too, so the reader
// never sees end-of-file between two launches.
struct RaiseFifo {
    file_io::Fd read, keep;
};
Result<RaiseFifo> open_raise_fifo(const InstanceLock& lock);

// From a second launch: asks the running copy of `dir`'s home to raise its
// window. Fails when no window listens (a headless host, or one starting).
Status request_raise(const fs::path& dir);

// "Another copy of Korvel Desktop is running for this home (<dir>)".
std::string already_running_text(const fs::path& dir);

}  // namespace korvel::instance
