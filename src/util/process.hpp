#pragma once
// Starting helper programs (the browser and folder openers) without a shell.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace korvel::process {

namespace fs = std::filesystem;

// The first executable regular file called `name` in the absolute
// directories of PATH. Relative entries (and the empty one, meaning the
// working directory) are skipped: what runs must not depend on where the
// program was started.
std::optional<fs::path> find_on_path(std::string_view name);

// A started child. Its standard input is /dev/null, its output too unless
// it shares ours, and it inherits no other descriptor of ours (a listening
// socket kept open by a long-lived browser would hold its port).
// Destruction reaps it when it has ended; one still running is left alone.
class ChildProcess {
public:
    enum class Output { Discard, Inherit };

    // Runs `program` with `args` as argv[1..].
    static Result<ChildProcess> spawn(const fs::path& program, const std::vector<std::string>& args,
                                      Output output = Output::Discard);

    ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_), exit_(o.exit_) { o.pid_ = -1; }
    ChildProcess& operator=(ChildProcess&& o) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // The wait status once the child has ended, without blocking.
    std::optional<int> try_wait();
    // Waits until the child has ended: its wait status.
    Result<int> wait();
    pid_t pid() const { return pid_; }

private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
    std::optional<int> exit_;
};

// Starts `argv[0]` (looked up with find_on_path when it has no "/") with
// exactly these arguments, no shell, and returns once it runs; it is never
// waited for and leaves no zombie behind. Standard input is /dev/null and
// standard output goes to standard error, which in the headless host
// carries no protocol. Fails with the system's text when it cannot start.
Status spawn_detached(const std::vector<std::string>& argv);

// "exited with status 3", "was killed by signal 9": for error texts.
std::string describe_wait_status(int status);

}  // namespace korvel::process
