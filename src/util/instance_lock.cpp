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

Result<InstanceLock> InstanceLock::acquire(const fs::path& dir) {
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
        if (held_dir) return InstanceLock(std::move(held_dir), file_io::Fd(), dir);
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
    return InstanceLock(std::move(held_dir), std::move(file), dir);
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
