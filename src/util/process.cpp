/*
 * Starts programs in two ways. ChildProcess::spawn uses posix_spawn and returns a handle;
 * try_wait() and wait() reap the child and keep its raw wait status in exit_, which later calls
 * return. spawn_detached() resolves the program first, forks twice, and learns through a pipe
 * whether execve succeeded.
 */
#include "util/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace korvel::process {
namespace {

// Sends an errno value to the parent through the report pipe. _exit skips the exit handlers and
// stdio buffers copied from the parent, which would otherwise run or be flushed a second time.
[[noreturn]] void fail_child(int report_fd, int code) {
    int e = code;
    [[maybe_unused]] auto n = ::write(report_fd, &e, sizeof e);
    ::_exit(127);
}

}  // namespace

std::optional<fs::path> find_on_path(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // With PATH "bin::/usr/bin" only "/usr/bin" is searched.
        if (!dir.empty() && dir.front() == '/') {
            fs::path candidate = fs::path(std::string(dir)) / std::string(name);
            struct stat st;
            // The regular file test is needed because directories usually pass the X_OK check too.
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

Result<ChildProcess> ChildProcess::spawn(const fs::path& program, const std::vector<std::string>& args,
                                         Output output) {
    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return err(errno_text(rc));
    struct Cleanup {
        posix_spawn_file_actions_t* a;
        ~Cleanup() { posix_spawn_file_actions_destroy(a); }
    } cleanup{&actions};
    for (int fd : {0, 1, 2}) {
        if (fd != 0 && output == Output::Inherit) continue;
        int rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        if (rc != 0) return err(errno_text(rc));
    }
    // File actions run in the order they were added, so the descriptors opened above as 0 to 2 are
    // in place and stay.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3); rc != 0) return err(errno_text(rc));

    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.push_back(program.filename().string());
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of storage, which must neither change nor go away before
    // posix_spawn returns.
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ); rc != 0)
        return err(errno_text(rc));
    return ChildProcess(pid);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        (void)try_wait();
        pid_ = o.pid_;
        exit_ = o.exit_;
        o.pid_ = -1;
    }
    return *this;
}

ChildProcess::~ChildProcess() { (void)try_wait(); }

std::optional<int> ChildProcess::try_wait() {
    // After reaping, the system may give the pid to another process, so it is not waited for
    // again. The -1 of a moved-from object must not reach waitpid either, where it means any
    // child.
    if (exit_ || pid_ <= 0) return exit_;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // A result of 0 means the child still runs, and exit_ stays empty.
    if (r == pid_) exit_ = status;
    // ECHILD: reaped elsewhere (a SIGCHLD handler of a library); treat as ended.
    else if (r < 0) exit_ = 0;
    return exit_;
}

Result<int> ChildProcess::wait() {
    if (exit_ || pid_ <= 0) return exit_.value_or(0);
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        exit_ = status;
        return status;
    }
    // ECHILD: reaped elsewhere, as in try_wait.
    if (errno == ECHILD) {
        exit_ = 0;
        return 0;
    }
    return err(ErrorCode::Io, errno_text(errno));
}

std::string describe_wait_status(int status) {
    // Takes the raw status, not an exit code: on Linux 768 reads as "exited with status 3" and 9
    // as "was killed by signal 9".
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "ended with wait status " + std::to_string(status);
}

Status spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return err(ErrorCode::InvalidInput, "No program given");
    // The PATH search happens here, before the fork: after it only
    // async-signal-safe calls are allowed, which execvp is not.
    std::optional<std::string> exe;
    if (argv[0].find('/') != std::string::npos) {
        exe = argv[0];
    } else if (auto found = find_on_path(argv[0])) {
        exe = found->string();
    }
    if (!exe) return errno_error(ENOENT);
    // Built before the fork because allocating memory is not async-signal-safe. execve does not
    // write to the strings, so the const_cast is only for its signature.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int report[2];
    // Without close-on-exec the started program would hold the write end, and the read below would
    // block until it let go.
    if (::pipe2(report, O_CLOEXEC) != 0) return errno_error(errno);
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    // Fork twice: the middle child ends at once and is reaped here, so the
    // program is adopted by init and nobody has to wait for it.
    pid_t middle = ::fork();
    if (middle < 0) {
        // Saved first, since close may overwrite errno.
        int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        if (devnull >= 0) ::close(devnull);
        return errno_error(e);
    }
    if (middle == 0) {
        ::close(report[0]);
        pid_t child = ::fork();
        if (child < 0) fail_child(report[1], errno);
        if (child > 0) ::_exit(0);
        // The copy made by dup2 does not carry close-on-exec, so standard input survives execve
        // although devnull itself does not.
        if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        // Nothing else of ours (database, sockets, watches) goes along.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(exe->c_str(), args.data(), environ);
        // Reached only when execve fails, as it does not return otherwise.
        fail_child(report[1], errno);
    }
    ::close(report[1]);
    if (devnull >= 0) ::close(devnull);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // The report pipe closes on a successful exec: no bytes, no error.
    int code = 0;
    // Blocks until the program has replaced the second child or that child has failed. End of file
    // can come only because the parent closed its own write end above. A full int is the errno of
    // the failed fork or execve, such as ENOENT.
    ssize_t n;
    do {
        n = ::read(report[0], &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof code)) return errno_error(code);
    return {};
}

}  // namespace korvel::process
