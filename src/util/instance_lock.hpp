#pragma once
// One copy of the program per home: a lock on the ~/.korvel directory (and
// on ~/.korvel/instance.lock where that is a plain file) held for the life
// of the process. Whatever sits at instance.lock, a second copy is refused.
// The kernel lets it go when the process ends, however it ends, so a
// crashed copy never blocks the next start.
//
// Beside it, the window listens on a FIFO (~/.korvel/instance.raise) so that
// a second launch can ask the running window to come to the front.

#include <filesystem>
#include <string>

#include "error.hpp"
#include "util/file_io.hpp"

namespace korvel::instance {

namespace fs = std::filesystem;

class InstanceLock {
public:
    // Takes the lock of the home whose configuration directory is `dir`
    // (which must exist). Fails with ErrorCode::Busy, naming the directory,
    // while another process holds it; with the system's text, naming the
    // file, when neither the directory nor the file can be locked.
    static Result<InstanceLock> acquire(const fs::path& dir);
    const fs::path& dir() const { return dir_; }

private:
    InstanceLock(file_io::Fd dir_fd, file_io::Fd file_fd, fs::path dir)
        : dir_fd_(std::move(dir_fd)), file_fd_(std::move(file_fd)), dir_(std::move(dir)) {}
    file_io::Fd dir_fd_, file_fd_;
    fs::path dir_;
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
