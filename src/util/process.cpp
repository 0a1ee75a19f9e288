#include "util/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace korvel::process {

std::optional<fs::path> find_on_path(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            fs::path candidate = fs::path(std::string(dir)) / std::string(name);
            struct stat st;
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

Result<ChildProcess> ChildProcess::spawn(const fs::path& program, const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return err(errno_text(rc));
    struct Cleanup {
        posix_spawn_file_actions_t* a;
        ~Cleanup() { posix_spawn_file_actions_destroy(a); }
    } cleanup{&actions};
    for (int fd : {0, 1, 2}) {
        int rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        if (rc != 0) return err(errno_text(rc));
    }
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3); rc != 0) return err(errno_text(rc));

    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.push_back(program.filename().string());
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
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
    if (exit_ || pid_ <= 0) return exit_;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) exit_ = status;
    // ECHILD: reaped elsewhere (a SIGCHLD handler of a library); treat as ended.
    else if (r < 0) exit_ = 0;
    return exit_;
}

std::string describe_wait_status(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "ended with wait status " + std::to_string(status);
}

}  // namespace korvel::process
