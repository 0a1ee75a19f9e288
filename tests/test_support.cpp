/*
 * Gives the tests a temporary home, file helpers and a handle on the headless host run as a child
 * process. `Headless` sends JSON lines to the host's stdin, while two reader threads sort its
 * output into answers, events and stderr text under one mutex, and waiting callers are woken
 * through a condition variable. A `TempHome` changes the environment of the whole process, so it
 * is made before the host and must outlive it. `close_stdin` comes before `wait_exit` when a test
 * wants the host to end by itself.
 */
#include "test_support.hpp"

#include "logging.hpp"

#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace korvel::test {

// Copies the value, since a later `setenv` may invalidate the pointer, and keeps an unset variable
// apart from an empty one.
static std::optional<std::string> getenv_opt(const char* k) {
    const char* v = std::getenv(k);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// The tests read the stores' and watchers' DEBUG lines back from their
// logs; a test of the default level unsets this itself.
static const bool kDetailLogs = [] { return ::setenv("KORVEL_LOG", "info,korvel_desktop::logging=debug", 0) == 0; }();

TempHome::TempHome() {
    (void)kDetailLogs;
    // `mkdtemp` replaces the X's in place, so it needs a writable buffer, and the string then
    // holds the real path.
    std::string tmpl = (fs::temp_directory_path() / "korvel-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    // The old values are saved before they are overwritten, so that the destructor can restore
    // them or unset what was not set.
    old_home_ = getenv_opt("HOME");
    old_xdg_ = getenv_opt("XDG_CONFIG_HOME");
    setenv("HOME", path_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (path_ / ".config").c_str(), 1);
}

TempHome::~TempHome() {
    // The application log a test set up here ends with its home: the next
    // test's set-up in this process starts its own.
    logging::reset_logging();
    if (old_home_)
        setenv("HOME", old_home_->c_str(), 1);
    else
        unsetenv("HOME");
    if (old_xdg_)
        setenv("XDG_CONFIG_HOME", old_xdg_->c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
    std::error_code ec;
    // A test may have taken rights away from the home, and the owner needs them back to empty it.
    // Both calls report through `ec`, so the destructor does not throw.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

// Changes the effective user alone. The real user stays root, which is what allows the destructor
// to switch back; without root there is nothing to drop and `dropped_` keeps its initial value.
Unprivileged::Unprivileged() {
    constexpr uid_t kNobody = 65534;
    if (::geteuid() != 0) return;
    if (::seteuid(kNobody) != 0) throw std::runtime_error(std::string("seteuid(nobody) failed: ") + std::strerror(errno));
    dropped_ = true;
}

Unprivileged::~Unprivileged() {
    // Going on under the wrong user would upset whatever runs next, and a destructor has no good
    // way to throw, so the process ends here.
    if (dropped_ && ::seteuid(0) != 0) std::abort();
}

// The predicate is asked once more after the deadline, so it is tried at least once even with a
// timeout of 0. It runs on the calling thread, and a slow one can overrun the timeout.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
}

// Resizing the empty file leaves a hole that reads as zeros, so a huge file takes little disk
// space. The parts are written at their own offsets, and one that reaches past `size` makes the
// file longer.
void write_sparse(const fs::path& p, std::uint64_t size,
                  const std::vector<std::pair<std::uint64_t, std::string>>& parts) {
    write_file(p, "");
    fs::resize_file(p, size);
    int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open failed: " + p.string());
    for (const auto& [at, text] : parts)
        if (::pwrite(fd, text.data(), text.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("pwrite failed: " + p.string());
    ::close(fd);
}

// A file that is missing or cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> read_lines(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream f(p);
    std::string line;
    while (std::getline(f, line)) out.push_back(line);
    return out;
}

// The pipes are close-on-exec, so the host keeps just the copies that `dup2` puts on 0, 1 and 2.
// `extra_env` is applied last and can therefore override the home and colour settings made here.
Headless::Headless(const fs::path& home, std::map<std::string, std::string> extra_env, bool honour_file_modes) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        setenv("NO_COLOR", "1", 1);
        for (auto& [k, v] : extra_env) setenv(k.c_str(), v.c_str(), 1);
        // Out of the bounding set, root's program starts without them. Not
        // root: nothing to drop (EPERM).
        if (honour_file_modes) {
            (void)prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
            (void)prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
        }
        execl(KORVEL_HEADLESS_BIN, KORVEL_HEADLESS_BIN, static_cast<char*>(nullptr));
        // Reached only if `execl` failed. `_exit` skips the exit handlers and buffered output
        // copied from the test program; `wait_exit` then reports 127.
        _exit(127);
    }
    // The parent must give up the child's ends: with a write end still open here, the readers
    // would not see the end of the output when the host exits.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    in_fd_ = in_pipe[1];
    // Holds for the whole test process. Writing to a host that has gone then fails with an error,
    // which `send_raw` handles, and does not kill the tests.
    signal(SIGPIPE, SIG_IGN);
    out_stop_ = eventfd(0, EFD_CLOEXEC);
    err_stop_ = eventfd(0, EFD_CLOEXEC);
    out_thread_ = std::thread([this, fd = out_pipe[0]] { read_loop(fd, out_stop_, true); });
    err_thread_ = std::thread([this, fd = err_pipe[0]] { read_loop(fd, err_stop_, false); });
}

// The end of input asks the host to leave, and SIGKILL follows after 10 seconds without an exit.
// The threads are joined before the eventfds are closed, because they still poll them.
Headless::~Headless() {
    close_stdin();
    if (wait_exit(std::chrono::seconds(10)) == -1 && pid_ > 0) {
        kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(10));
    }
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
    for (int fd : {out_stop_, err_stop_})
        if (fd >= 0) close(fd);
}

// The written 1 makes the eventfd readable, which wakes the reader from `poll`. The reader closes
// its pipe end on the way out, so later writes by the host meet a closed pipe.
void Headless::stop_reader(int& stop_fd, std::thread& reader) {
    std::uint64_t one = 1;
    (void)!write(stop_fd, &one, sizeof one);
    if (reader.joinable()) reader.join();
}

void Headless::close_stdout_reader() { stop_reader(out_stop_, out_thread_); }
void Headless::close_stderr_reader() { stop_reader(err_stop_, err_thread_); }

// Runs on its own thread and owns `fd`. It ends at the end of the pipe, on an error or when the
// stop descriptor fires; stop is checked before reading, so output still waiting then is dropped.
void Headless::read_loop(int fd, int stop_fd, bool is_stdout) {
    std::string buf;
    char chunk[65536];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        if (!is_stdout) {
            std::lock_guard lk(mu_);
            err_.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t pos;
        // A chunk may hold several lines or part of one. The rest stays in `buf` until its newline
        // comes, so an unfinished last line is not recorded.
        while ((pos = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, pos);
            buf.erase(0, pos + 1);
            std::lock_guard lk(mu_);
            all_lines_.push_back(line);
            // An object with an `event` key is an event and other valid JSON counts as an answer.
            // A line that does not parse is kept in `all_lines_` alone.
            auto v = parse_json_strict(line);
            if (v && v->is_object() && v->contains("event")) {
                event_counts_[(*v)["event"].get<std::string>()]++;
                events_.push_back(*v);
            } else if (v) {
                answers_.push_back(*v);
            }
            cv_.notify_all();
        }
    }
    close(fd);
    if (!is_stdout) {
        std::lock_guard lk(mu_);
        err_done_ = true;
        cv_.notify_all();
    }
}

// A pipe may take part of the line, hence the loop. A failed write just returns, and `request`
// then notices it as a missing answer.
void Headless::send_raw(const std::string& line) {
    std::string l = line + "\n";
    std::size_t off = 0;
    while (off < l.size()) {
        ssize_t n = write(in_fd_, l.data() + off, l.size() - off);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

// Removes the answer it finds and leaves those with other ids queued, so answers may arrive in any
// order.
std::optional<ojson> Headless::wait_answer_with_id(const ojson& id, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    std::optional<ojson> found;
    cv_.wait_for(lk, timeout, [&] {
        for (auto it = answers_.begin(); it != answers_.end(); ++it) {
            if ((*it)["id"] == id) {
                found = *it;
                answers_.erase(it);
                return true;
            }
        }
        return false;
    });
    return found;
}

// Ids are handed out under the lock, so threads sharing one host do not get the same one. No
// answer in time throws with the host's stderr; an answer that reports an error is returned like
// any other.
ojson Headless::request(const std::string& cmd, const ojson& args, std::chrono::milliseconds timeout) {
    long id;
    {
        std::lock_guard lk(mu_);
        id = next_id_++;
    }
    ojson req = ojson::object();
    req["id"] = id;
    req["cmd"] = cmd;
    req["args"] = args;
    send_raw(dump_compact(req));
    auto a = wait_answer_with_id(id, timeout);
    if (!a) throw std::runtime_error("no answer to " + cmd + "; stderr: " + stderr_text());
    return *a;
}

// Takes the oldest queued event of that name, including one read before the call, so waiting twice
// needs two events.
std::optional<ojson> Headless::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    std::optional<ojson> found;
    cv_.wait_for(lk, timeout, [&] {
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if ((*it)["event"] == name) {
                found = *it;
                events_.erase(it);
                return true;
            }
        }
        return false;
    });
    return found;
}

// Counts the events read so far, also those that `wait_event` has already taken out of the queue.
std::size_t Headless::event_count(const std::string& name) {
    std::lock_guard lk(mu_);
    return event_counts_[name];
}

void Headless::close_stdin() {
    if (in_fd_ >= 0) {
        close(in_fd_);
        in_fd_ = -1;
    }
}

// The status is kept because a child can be reaped only once. Death by a signal gives 128 plus its
// number, so SIGKILL is 137; -1 means that the time ran out.
int Headless::wait_exit(std::chrono::milliseconds timeout) {
    if (exited_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int st;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

std::string Headless::stderr_text() {
    std::unique_lock lk(mu_);
    // A host that has exited may have written its last words just before:
    // they are read once the pipe ends.
    if (exited_) cv_.wait_for(lk, std::chrono::seconds(5), [&] { return err_done_; });
    return err_;
}

std::vector<std::string> Headless::stdout_lines() {
    std::lock_guard lk(mu_);
    return all_lines_;
}

// Returns an empty string on success. The file is opened without the create flag, so the host must
// have made the store before; up to 20 seconds are spent waiting for its locks.
std::string write_store(const fs::path& home, const std::string& sql) {
    const fs::path file = home / ".config/com.korvel.desktop/korvel.db";
    sqlite3* db = nullptr;
    std::string error;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 20000);
        char* msg = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) error = msg ? msg : "failed";
        sqlite3_free(msg);
    } else {
        error = file.string() + ": " + sqlite3_errmsg(db);
    }
    // SQLite can hand out a handle even when opening fails, so it is closed on both paths, after
    // the message has been copied from it.
    sqlite3_close(db);
    return error;
}

}  // namespace korvel::test
