#pragma once
// Shared test helpers: a private HOME per test, a driven korvel-headless
// process, and condition waits with generous bounds.

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/json_util.hpp"

namespace korvel::test {

namespace fs = std::filesystem;

// Points HOME (and XDG_CONFIG_HOME) at a fresh temporary directory for the
// life of the object, then removes it.
class TempHome {
public:
    TempHome();
    ~TempHome();
    const fs::path& path() const { return path_; }
    fs::path korvel() const { return path_ / ".korvel"; }

private:
    fs::path path_;
    std::optional<std::string> old_home_, old_xdg_;
};

// Root reads and writes whatever the modes say; a test of what a user meets
// when a mode stops them runs, while this lives, with an unprivileged
// effective user (nobody) when the process is root. Any other user runs as
// itself. Made before the test's TempHome, so the home is that user's.
class Unprivileged {
public:
    Unprivileged();
    ~Unprivileged();
    Unprivileged(const Unprivileged&) = delete;
    Unprivileged& operator=(const Unprivileged&) = delete;

private:
    bool dropped_ = false;
};

// Waits until pred() holds, checking every few milliseconds.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20));

void write_file(const fs::path& p, const std::string& content);
// A file of `size` bytes holding `parts` at their offsets and a hole (NUL
// bytes, no disk) elsewhere, as a crash or `truncate -s` leaves one.
void write_sparse(const fs::path& p, std::uint64_t size,
                  const std::vector<std::pair<std::uint64_t, std::string>>& parts);
std::string read_file(const fs::path& p);
// Runs `sql` on the session store below `home` from a connection of its
// own, as the recorder writes: for rows the page's SQL may not make. Waits
// while a host holds the file's write lock. Gives SQLite's error, or "".
std::string write_store(const fs::path& home, const std::string& sql);
std::vector<std::string> read_lines(const fs::path& p);

// korvel-headless driven over its stdin/stdout.
class Headless {
public:
    // With `honour_file_modes` the host runs without root's power to pass
    // file modes (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), as any user's
    // copy does: a test run as root then meets a read-only file as a user.
    explicit Headless(const fs::path& home, std::map<std::string, std::string> extra_env = {},
                      bool honour_file_modes = false);
    ~Headless();

    // Sends one request and waits for its answer line (whole object).
    ojson request(const std::string& cmd, const ojson& args = ojson::object(),
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Sends a raw line; returns nothing.
    void send_raw(const std::string& line);
    // Waits for the next answer with a null id.
    std::optional<ojson> wait_answer_with_id(const ojson& id, std::chrono::milliseconds timeout);

    // Waits for an event line with this name (consumes it).
    std::optional<ojson> wait_event(const std::string& name,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Number of event lines with this name seen so far (not consumed by wait_event).
    std::size_t event_count(const std::string& name);

    void close_stdin();
    // Closes the reading end of the host's standard output (or error), as a
    // reader that went away does; its lines are no longer collected.
    void close_stdout_reader();
    void close_stderr_reader();
    // The process id, for signalling it (kill tests).
    pid_t pid() const { return pid_; }
    // Waits for the process to end; its exit status, or -1 on timeout.
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // What the host wrote on standard error; once it has exited, all of it
    // (the reader is waited for, a few seconds at most).
    std::string stderr_text();
    std::vector<std::string> stdout_lines();

private:
    void read_loop(int fd, int stop_fd, bool is_stdout);
    void stop_reader(int& stop_fd, std::thread& reader);

    pid_t pid_ = -1;
    int in_fd_ = -1;
    std::thread out_thread_, err_thread_;
    int out_stop_ = -1, err_stop_ = -1;  // eventfds that end each reader
    std::mutex mu_;
    std::condition_variable cv_;
    bool err_done_ = false;  // the error reader has ended
    std::vector<std::string> all_lines_;
    std::deque<ojson> answers_;
    std::deque<ojson> events_;
    std::map<std::string, std::size_t> event_counts_;
    std::string err_;
    long next_id_ = 1;
    bool exited_ = false;
    int status_ = -1;
};

}  // namespace korvel::test
