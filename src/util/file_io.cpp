/*
 * Opens, reads and replaces files through raw descriptors, handing failures back as Result or
 * Status values. A read goes through open_regular, which judges the opened descriptor with fstat,
 * and then loops until end of file or the size bound. A replacement fills the new file, sets its
 * mode, syncs it, renames it over the target and syncs the directory, in that order, so the data
 * is synced before the target's name points at it. temp_name writes the process id where
 * pid_offset later finds it, which lets remove_stale_temp_files spare this process's own files.
 */
#include "util/file_io.hpp"

#include "util/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <random>

namespace korvel::file_io {

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

// Gives ownership to the caller, who must close the descriptor; the destructor then finds -1 and
// closes nothing.
int Fd::release() {
    int f = fd_;
    fd_ = -1;
    return f;
}

Result<OpenFile> open_regular(const fs::path& path, Links links) {
    // O_NONBLOCK: opening a FIFO with no writer would otherwise wait forever.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (links == Links::Refuse) flags |= O_NOFOLLOW;
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        if (errno == ELOOP && links == Links::Refuse) return err(ErrorCode::InvalidInput, "Symbolic link not followed");
        return errno_error(errno);
    }
    OpenFile f{Fd(fd)};
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno_error(errno);
    if (!S_ISREG(st.st_mode)) return err(ErrorCode::InvalidInput, "Not a regular file");
    // Regular files never block; clearing the flag keeps reads ordinary.
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    f.size = static_cast<std::uint64_t>(st.st_size);
    f.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    f.dev = static_cast<std::uint64_t>(st.st_dev);
    f.ino = static_cast<std::uint64_t>(st.st_ino);
    return f;
}

Result<std::string> read_file(const fs::path& path, std::uint64_t max_bytes, Links links) {
    auto f = open_regular(path, links);
    if (!f) return std::move(f).take_error();
    auto too_large = [&](std::uint64_t n) {
        return err(ErrorCode::Limit,
                   "File too large: " + std::to_string(n) + " bytes (limit " + std::to_string(max_bytes) + ")");
    };
    // Refused before memory is reserved for it. A file of exactly max_bytes passes, and one whose
    // reported size is too small is still caught in the loop.
    if (f->size > max_bytes) return too_large(f->size);
    std::string out;
    out.reserve(static_cast<std::size_t>(f->size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f->fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno);
        }
        if (n == 0) break;
        // The file may grow while read; the bound holds for what is taken.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) return too_large(out.size() + n);
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Result<std::string> read_at(int fd, std::uint64_t offset, std::size_t count) {
    std::string out(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        ssize_t n = ::pread(fd, out.data() + got, count - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_error(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Asking for 10 bytes at offset 95 of a 100-byte file gets 5, and the string shrinks from 10
    // to 5; an offset at or past the end gives an empty string, not an error.
    out.resize(got);
    return out;
}

int write_fully(int fd, std::string_view data) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        off += static_cast<std::size_t>(n);
    }
    return 0;
}

// Nothing is reported on failure: write_file_atomic calls this after the rename, when the new
// content is already in place.
void sync_dir(const fs::path& dir) {
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

namespace {

constexpr std::string_view kTempMarker = ".korvel-tmp-";

// A failed write of `path`, named: the system's text alone ("Is a directory")
// does not say which file.
Error write_error(const fs::path& path, int e) {
    return err(errno_code(e), "Failed to write " + path_text(path) + ": " + errno_text(e));
}

Status write_all(const fs::path& path, int fd, std::string_view content) {
    if (int e = write_fully(fd, content)) return write_error(path, e);
    return {};
}


fs::path temp_name(const fs::path& path) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937 rng{std::random_device{}()};
    return path.parent_path() / ("." + path.filename().string() + std::string(kTempMarker) +
                                 std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                                 std::to_string(rng()));
}

// The fallback: a named temporary file, removed on every failure path.
Status write_via_named_temp(const fs::path& path, const std::function<Status(int fd)>& fill) {
    fs::path tmp = temp_name(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return write_error(path, errno);
    // The error is built before this runs, so close and unlink cannot overwrite the errno it
    // reports.
    auto fail = [&](Error e) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return e;
    };
    if (auto s = fill(fd); !s) return fail(std::move(s).take_error());
    if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) return fail(write_error(path, errno));
    // A close that fails still uses up the descriptor on Linux, so this branch only unlinks and
    // does not go through fail, which would close it again.
    if (::close(fd) != 0) {
        Error e = write_error(path, errno);
        ::unlink(tmp.c_str());
        return e;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        Error e = write_error(path, errno);
        ::unlink(tmp.c_str());
        return e;
    }
    sync_dir(path.parent_path());
    return {};
}

}  // namespace

namespace {
// Earlier versions named their temporary files ".<name>.tmp-<pid>-...".
constexpr std::string_view kLegacyMarker = ".tmp-";

// Where the writer's process id starts in a temporary name.
std::size_t pid_offset(std::string_view name) {
    if (name.size() < 2 || name[0] != '.') return std::string_view::npos;
    // In .a.korvel-tmp-42-0-7 the marker is found at 2 and is 12 long, so the process id starts at
    // 14.
    if (auto at = name.find(kTempMarker, 1); at != std::string_view::npos) return at + kTempMarker.size();
    if (auto at = name.find(kLegacyMarker, 1); at != std::string_view::npos) return at + kLegacyMarker.size();
    return std::string_view::npos;
}
}  // namespace

bool is_temp_name(std::string_view name) { return pid_offset(name) != std::string_view::npos; }

fs::path aside_path(const fs::path& path, std::string_view tag) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char stamp[32];
    // No colons: the name stays usable in every file manager and shell.
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%SZ", &tm);
    std::string base = path.filename().string() + "." + std::string(tag) + "-" + stamp;
    fs::path out = path.parent_path() / base;
    struct stat st;
    // Tries the plain name, then -2, -3 and so on. lstat makes a dangling link count as taken. No
    // file is made, so the name is only known to be free at this moment.
    for (int n = 2; ::lstat(out.c_str(), &st) == 0; ++n) out = path.parent_path() / (base + "-" + std::to_string(n));
    return out;
}

Result<Fd> open_unnamed(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string name = (dir / ".spool-XXXXXX").native();
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return errno_error(errno);
        ::unlink(name.c_str());
    }
    return Fd(fd);
}

Status write_file_atomic(const fs::path& path, std::string_view content) {
    return write_file_atomic(path, [&path, content](int fd) { return write_all(path, fd, content); });
}

Status write_file_atomic(const fs::path& path, const std::function<Status(int fd)>& fill) {
    fs::path dir = path.parent_path();
    // A bare file name has an empty parent path, which open would reject.
    if (dir.empty()) dir = ".";
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        // These three say that unnamed files are not supported here, EISDIR coming from kernels
        // that do not know the flag. Other errors are reported without a second try.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return write_via_named_temp(path, fill);
        return write_error(path, errno);
    }
    Fd owner(fd);
    KORVEL_TRY(fill(fd));
    if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) return write_error(path, errno);
    // An unnamed file cannot be renamed over the target: link it under a
    // temporary name first. A crash between link and rename leaves that
    // name, which start-up removes.
    fs::path tmp = temp_name(path);
    // /proc/self/fd holds symbolic links, so AT_SYMLINK_FOLLOW below is what makes linkat link the
    // open file and not the /proc entry itself.
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        // Closing the unnamed file frees its disk space before fill writes the whole content
        // again.
        owner = Fd();
        return write_via_named_temp(path, fill);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        Error e = write_error(path, errno);
        ::unlink(tmp.c_str());
        return e;
    }
    sync_dir(dir);
    return {};
}

std::size_t remove_stale_temp_files(const fs::path& dir) {
    std::size_t removed = 0;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    // The dash ends the number, so process 12 does not take the files of process 123 for its own.
    const std::string own_pid = std::to_string(::getpid()) + "-";
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        auto at = pid_offset(name);
        if (at == std::string_view::npos) continue;
        // A save of this process may be under way; only other runs' leftovers go.
        if (name.substr(at).rfind(own_pid, 0) == 0) continue;
        struct stat st;
        // Links are not followed, so a link, directory or FIFO with a matching name stays.
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
    }
    ::closedir(d);
    return removed;
}

}  // namespace korvel::file_io
