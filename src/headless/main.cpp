// korvel-headless: the native side without a window. One JSON request per
// line on stdin; answers and interface events as JSON lines on stdout.

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app.hpp"
#include "commands/request_line.hpp"
#include "logging.hpp"
#include "runtime.hpp"
#include "settings.hpp"
#include "util/instance_lock.hpp"
#include "util/offset_file_clock.hpp"
#include "util/paths.hpp"

namespace {

// Standard output, written whole lines at a time. Once its reader is gone
// (EPIPE) nothing more is written, and the host ends as it does when
// standard input closes.
std::mutex g_out_mu;
bool g_out_gone = false;
int g_out_wake = -1;  // eventfd: tells the watch below that output is gone

void wake_watch() {
    std::uint64_t one = 1;
    (void)!::write(g_out_wake, &one, sizeof one);
}

void print_line(const korvel::ojson& v) {
    std::string line = korvel::dump_compact(v) + "\n";
    std::lock_guard lk(g_out_mu);
    if (g_out_gone) return;
    for (std::size_t off = 0; off < line.size();) {
        ssize_t n = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{STDOUT_FILENO, POLLOUT, 0};
            (void)::poll(&p, 1, 1000);
            continue;
        }
        if (n < 0 && errno == EPIPE) {
            g_out_gone = true;
            wake_watch();
        }
        return;  // another failure loses this line only
    }
}

class StdoutEmitter final : public korvel::EventEmitter {
public:
    korvel::Status emit(const std::string& event, const korvel::ojson& payload) override {
        korvel::ojson line = korvel::ojson::object();
        line["event"] = event;
        line["payload"] = payload;
        print_line(line);
        return {};
    }
};

korvel::ojson failure(const korvel::ojson& id, const std::string& text) {
    korvel::ojson r = korvel::ojson::object();
    r["id"] = id;
    r["ok"] = false;
    r["error"] = text;
    return r;
}

struct InFlight {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t count = 0;
    void add() {
        std::lock_guard lk(mu);
        ++count;
    }
    void done() {
        std::lock_guard lk(mu);
        if (--count == 0) cv.notify_all();
    }
    void wait() {
        std::unique_lock lk(mu);
        cv.wait(lk, [this] { return count == 0; });
    }
};

// The orderly end, whichever stream ends the host.
void finish(korvel::Application& app, InFlight& in_flight) {
    // A waiting sign-in, a history scan or a stalled upload would keep the
    // host up for minutes: they are told to end, and their requests answer.
    app.request_stop();
    in_flight.wait();
    app.shutdown();
    korvel::logging::flush_app_log();
    std::fflush(stderr);
}

// Ends the host when standard output goes away: at a failed write, or when
// the reader of its pipe closes while nothing is written (POLLERR). The
// read of standard input may be blocked meanwhile, so this thread does the
// stop itself and leaves the process; the main thread, ending first, tells
// it to go away instead.
class OutputWatch {
public:
    OutputWatch(korvel::Application& app, InFlight& in_flight) : app_(app), in_flight_(in_flight) {
        thread_ = std::thread([this] { run(); });
    }
    // From the main thread, at the end of standard input. Does not return
    // when the watch is ending the host already.
    void leave() {
        {
            std::lock_guard lk(end_mu_);
            main_ends_ = true;
        }
        wake_watch();
        thread_.join();
    }
    bool stopping() const { return stopping_.load(); }

private:
    void run() {
        pollfd fds[2] = {{STDOUT_FILENO, 0, 0}, {g_out_wake, POLLIN, 0}};
        for (;;) {
            int n = ::poll(fds, 2, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return;
            if (fds[1].revents & POLLIN) {
                std::uint64_t v;
                (void)!::read(g_out_wake, &v, sizeof v);
            }
            std::lock_guard lk(end_mu_);
            if (main_ends_) return;
            bool gone = (fds[0].revents & (POLLERR | POLLHUP)) != 0;
            if (fds[0].revents & POLLNVAL) fds[0].fd = -1;
            {
                std::lock_guard out(g_out_mu);
                if (gone) g_out_gone = true;
                gone = g_out_gone;
            }
            if (!gone) continue;
            stopping_ = true;
            korvel::logging::app_log(korvel::logging::Level::Info, "korvel_headless",
                                     "Standard output closed: stopping");
            finish(app_, in_flight_);
            std::_Exit(0);
        }
    }

    korvel::Application& app_;
    InFlight& in_flight_;
    std::mutex end_mu_;
    bool main_ends_ = false;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace

int main() {
    korvel::tune_allocator();
    korvel::guard_standard_streams();
    std::ios::sync_with_stdio(false);

    // One copy per home: a second one would upload every session again.
    std::optional<korvel::instance::InstanceLock> lock;
    if (auto dir = korvel::config::get_config_dir(); dir && korvel::config::ensure_config_dir()) {
        auto taken = korvel::instance::InstanceLock::acquire(*dir);
        if (!taken && taken.code() == korvel::ErrorCode::Busy) {
            std::cerr << "korvel-headless: " << taken.error() << "\n";
            return 1;
        }
        // A lock that cannot be taken at all (a ~/.korvel it may not read,
        // a file system without locks) does not stop the host.
        if (taken)
            lock.emplace(std::move(taken).value());
        else
            std::cerr << "korvel-headless: no instance lock: " << taken.error() << "\n";
    }

    // Made again, and locked again, should ~/.korvel go while we run.
    std::optional<korvel::instance::HomeKeeper> keeper;
    if (lock)
        keeper.emplace(std::move(*lock), [](bool failed, const std::string& line) {
            korvel::logging::app_log(failed ? korvel::logging::Level::Error : korvel::logging::Level::Warn,
                                     "korvel_desktop::instance", line);
        });

    g_out_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto emitter = std::make_shared<StdoutEmitter>();
    korvel::SetupOptions options;
    options.console = korvel::logging::Console::Stderr;
    // Test tooling: a wall clock another process can step.
    if (const char* f = std::getenv(korvel::kTestClockFileEnv); f && *f)
        options.clock = std::make_shared<korvel::OffsetFileClock>(f);
    auto app = korvel::setup(emitter, options);

    InFlight in_flight;
    OutputWatch watch(*app, in_flight);
    std::string line;
    for (;;) {
        auto read = korvel::commands::read_request_line(std::cin, line);
        if (read == korvel::commands::LineRead::End) break;
        if (read == korvel::commands::LineRead::TooLong) {
            print_line(failure(nullptr, korvel::commands::line_too_long_text()));
            continue;
        }
        auto req = korvel::commands::parse_request_line(line);
        if (req.kind == korvel::commands::RequestLine::Kind::Blank) continue;
        if (req.kind == korvel::commands::RequestLine::Kind::Invalid) {
            print_line(failure(req.id, req.error));
            continue;
        }
        if (watch.stopping()) break;
        korvel::ojson id = std::move(req.id);
        korvel::ojson args = std::move(req.args);
        std::string name = std::move(req.cmd);
        in_flight.add();
        bool handled = app->dispatcher->dispatch(name, std::move(args), [id, &in_flight](korvel::Result<korvel::ojson> r) {
            if (r) {
                korvel::ojson ok = korvel::ojson::object();
                ok["id"] = id;
                ok["ok"] = true;
                ok["value"] = std::move(r).value();
                print_line(ok);
            } else {
                print_line(failure(id, r.error()));
            }
            in_flight.done();
        });
        if (!handled) {
            print_line(failure(id, korvel::commands::not_found_text(name)));
            in_flight.done();
        }
    }
    watch.leave();
    finish(*app, in_flight);
    return 0;
}
