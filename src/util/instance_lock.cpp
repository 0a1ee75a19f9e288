#include "util/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/paths.hpp"

namespace korvel::instance {

namespace {

fs::path lock_file(const fs::path& dir) { return dir / "instance.lock"; }
fs::path raise_file(const fs::path& dir) { return dir / "instance.raise"; }

Error file_error(const fs::path& p, int code) { return err(errno_code(code), path_text(p) + ": " + errno_text(code)); }

// An exclusive flock taken without waiting: 0, or the errno.
int try_lock(int fd) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

}  // namespace

std::string already_running_text(const fs::path& dir) {
    return "Another copy of Korvel Desktop is running for this home (" + path_text(dir) + ")";
}

Result<InstanceLock> InstanceLock::acquire(const fs::path& dir) { return acquire(dir, file_io::Fd()); }

Result<InstanceLock> InstanceLock::acquire(const fs::path& dir, file_io::Fd home) {
    // The home above it too: ~/.korvel may be removed while we run, and a
    // copy started before we made it again would otherwise find no lock.
    // Where the home cannot be locked (a file system without directory
    // locks, no read access) the other locks decide alone.
    if (!home) {
        file_io::Fd above(::open(dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const int e = above ? try_lock(above.get()) : errno;
        if (e == EWOULDBLOCK) return err(ErrorCode::Busy, already_running_text(dir));
        if (e == 0) home = std::move(above);
    }
    // The directory itself is the lock: it opens read-only whatever sits at
    // instance.lock (a directory, a link, a file without write access), and
    // flock needs no more. A ~/.korvel that is a link is followed: the
    // logs and settings live where it leads, so that directory is the home's.
    // Close-on-exec: a helper program started by us must not hold the lock
    // past our end.
    file_io::Fd held_dir(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int dir_error = held_dir ? try_lock(held_dir.get()) : errno;
    if (dir_error == EWOULDBLOCK) return err(ErrorCode::Busy, already_running_text(dir));
    if (dir_error != 0) held_dir = file_io::Fd();

    // The file beside it is locked too where it can be: an earlier version
    // locks only the file, a directory lock fails on some network file
    // systems, and the file names the holder for a person looking. It is
    // never a link followed elsewhere, nor anything but a regular file.
    const fs::path p = lock_file(dir);
    auto without_file = [&](Error why) -> Result<InstanceLock> {
        if (held_dir) return InstanceLock(std::move(home), std::move(held_dir), file_io::Fd(), dir);
        return why;
    };
    file_io::Fd file(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!file) return without_file(file_error(p, errno));
    struct stat st;
    if (::fstat(file.get(), &st) != 0) return without_file(file_error(p, errno));
    if (!S_ISREG(st.st_mode)) return without_file(err(ErrorCode::InvalidInput, path_text(p) + ": Not a regular file"));
    if (int e = try_lock(file.get()); e == EWOULDBLOCK)
        return err(ErrorCode::Busy, already_running_text(dir));
    else if (e != 0)
        return without_file(file_error(p, e));
    std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(file.get(), 0) == 0) (void)!::pwrite(file.get(), pid.data(), pid.size(), 0);
    return InstanceLock(std::move(home), std::move(held_dir), std::move(file), dir);
}

Result<bool> InstanceLock::renew() {
    struct stat held {}, now {};
    const bool have = dir_fd_ && ::fstat(dir_fd_.get(), &held) == 0;
    if (::stat(dir_.c_str(), &now) == 0) {
        if (have && held.st_dev == now.st_dev && held.st_ino == now.st_ino) return false;
        // Held on the file alone (no lock on directories here): the file
        // is what counts.
        if (!have && file_fd_) {
            struct stat file {}, at {};
            const fs::path p = lock_file(dir_);
            if (::fstat(file_fd_.get(), &file) == 0 && ::lstat(p.c_str(), &at) == 0 && file.st_dev == at.st_dev &&
                file.st_ino == at.st_ino)
                return false;
        }
    } else if (errno == ENOENT) {
        if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) return file_error(dir_, errno);
    } else {
        return file_error(dir_, errno);
    }
    // Our own lock on the home goes along (a second one would meet it); a
    // copy of its descriptor, so that a failure keeps the lock held so far.
    auto taken = acquire(dir_, file_io::Fd(home_fd_ ? ::fcntl(home_fd_.get(), F_DUPFD_CLOEXEC, 0) : -1));
    if (!taken) return std::move(taken).take_error();
    *this = std::move(taken).value();
    return true;
}

HomeKeeper::HomeKeeper(InstanceLock lock, Tell tell) : lock_(std::move(lock)), tell_(std::move(tell)) {
    thread_ = std::thread([this] {
        std::unique_lock lk(mu_);
        while (!stop_) {
            if (cv_.wait_for(lk, std::chrono::seconds(1), [this] { return stop_; })) break;
            lk.unlock();
            check();
            lk.lock();
        }
    });
}

HomeKeeper::~HomeKeeper() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void HomeKeeper::check() {
    auto renewed = lock_.renew();
    // Made again also when only they went: a few stats a second.
    Status folders = config::ensure_providers_dir();
    if (folders) folders = config::ensure_logs_dir();
    std::string failure;
    if (!renewed)
        failure = "The instance lock could not be taken again on " + path_text(lock_.dir()) + ": " + renewed.error();
    else if (!folders)
        failure = folders.error();
    if (!failure.empty()) {
        if (failure != last_failure_ && tell_) tell_(true, failure);
        last_failure_ = std::move(failure);
        return;
    }
    last_failure_.clear();
    if (*renewed && tell_) tell_(false, path_text(lock_.dir()) + " was gone: made it again and took the instance lock on it");
}

Result<RaiseFifo> open_raise_fifo(const InstanceLock& lock) {
    const fs::path p = raise_file(lock.dir());
    // Only the lock's holder gets here: whatever is at the path is stale.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return file_error(p, errno);
    if (::mkfifo(p.c_str(), 0600) != 0) return file_error(p, errno);
    int r = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (r < 0) return file_error(p, errno);
    RaiseFifo out{file_io::Fd(r), {}};
    struct stat st;
    if (::fstat(r, &st) != 0 || !S_ISFIFO(st.st_mode)) return err(ErrorCode::InvalidInput, path_text(p) + ": Not a FIFO");
    int w = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (w < 0) return file_error(p, errno);
    out.keep = file_io::Fd(w);
    return out;
}

Status request_raise(const fs::path& dir) {
    const fs::path p = raise_file(dir);
    // Non-blocking: with nobody reading this fails (ENXIO) instead of waiting.
    int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return file_error(p, errno);
    file_io::Fd owned(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return err(ErrorCode::InvalidInput, path_text(p) + ": Not a FIFO");
    const char one = '\n';
    if (::write(fd, &one, 1) != 1) return file_error(p, errno);
    return {};
}

}  // namespace korvel::instance
