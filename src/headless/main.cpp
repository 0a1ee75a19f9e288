// korvel-headless: the native side without a window. One JSON request per
// line on stdin; answers and interface events as JSON lines on stdout.

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "app.hpp"
#include "commands/request_line.hpp"
#include "runtime.hpp"

namespace {

std::mutex g_out_mu;

void print_line(const korvel::ojson& v) {
    std::string line = korvel::dump_compact(v) + "\n";
    std::lock_guard lk(g_out_mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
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

}  // namespace

int main() {
    korvel::tune_allocator();
    std::ios::sync_with_stdio(false);
    auto emitter = std::make_shared<StdoutEmitter>();
    korvel::SetupOptions options;
    options.console = korvel::logging::Console::Stderr;
    auto app = korvel::setup(emitter, options);

    InFlight in_flight;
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
    // A waiting sign-in, a history scan or a stalled upload would keep the
    // host up for minutes: they are told to end, and their requests answer.
    app->request_stop();
    in_flight.wait();
    app->shutdown();
    korvel::logging::flush_app_log();
    std::fflush(stdout);
    std::fflush(stderr);
    return 0;
}
