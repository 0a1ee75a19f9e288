// korvel-headless: the native side without a window. One JSON request per
// line on stdin; answers and interface events as JSON lines on stdout.

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "app.hpp"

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
    std::ios::sync_with_stdio(false);
    auto emitter = std::make_shared<StdoutEmitter>();
    korvel::SetupOptions options;
    options.console = korvel::logging::Console::Stderr;
    auto app = korvel::setup(emitter, options);

    InFlight in_flight;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto parsed = korvel::parse_json_strict(line);
        if (!parsed) {
            print_line(failure(nullptr, "Invalid request: " + parsed.error()));
            continue;
        }
        korvel::ojson& req = *parsed;
        if (!req.is_object() || !req.contains("id")) {
            print_line(failure(nullptr, "Invalid request: expected an object with \"id\", \"cmd\" and \"args\""));
            continue;
        }
        korvel::ojson id = req["id"];
        auto cmd = req.find("cmd");
        if (cmd == req.end() || !cmd->is_string()) {
            print_line(failure(id, "Invalid request: \"cmd\" must be a string"));
            continue;
        }
        korvel::ojson args = korvel::ojson::object();
        if (auto a = req.find("args"); a != req.end() && !a->is_null()) {
            if (!a->is_object()) {
                print_line(failure(id, "Invalid request: \"args\" must be an object"));
                continue;
            }
            args = *a;
        }
        std::string name = cmd->get<std::string>();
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
    in_flight.wait();
    app->shutdown();
    korvel::logging::flush_app_log();
    std::fflush(stdout);
    std::fflush(stderr);
    return 0;
}
