#include "util/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

extern char** environ;

namespace korvel::process {
namespace {

bool is_executable_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The PATH search happens here, before the fork: after it only
// async-signal-safe calls are allowed, which execvp is not.
std::optional<std::string> resolve(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* env = std::getenv("PATH");
    std::string_view path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        std::size_t colon = path.find(':');
        std::string dir(path.substr(0, colon));
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (is_executable_file(candidate)) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        path.remove_prefix(colon + 1);
    }
}

[[noreturn]] void fail_child(int report_fd, int code) {
    int e = code;
    [[maybe_unused]] auto n = ::write(report_fd, &e, sizeof e);
    ::_exit(127);
}

}  // namespace

Status spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return err(ErrorCode::InvalidInput, "No program given");
    auto exe = resolve(argv[0]);
    if (!exe) return errno_error(ENOENT);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno_error(errno);
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    // Fork twice: the middle child ends at once and is reaped here, so the
    // program is adopted by init and nobody has to wait for it.
    pid_t middle = ::fork();
    if (middle < 0) {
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
        if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        // Nothing else of ours (database, sockets, watches) goes along.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(exe->c_str(), args.data(), environ);
        fail_child(report[1], errno);
    }
    ::close(report[1]);
    if (devnull >= 0) ::close(devnull);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // The report pipe closes on a successful exec: no bytes, no error.
    int code = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof code)) return errno_error(code);
    return {};
}

}  // namespace korvel::process
