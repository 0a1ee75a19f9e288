// Events published by one thread and received by both handlers: throughput
// and publish-to-handler latency with 1, 100 and 1,000 events in flight.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "events/handlers.hpp"

using namespace korvel;
using clock_type = std::chrono::steady_clock;

namespace {

// Shared by the publisher and both handler threads without a lock. Each vector is sized before the
// threads start and never grows, and each event has its own slot: the publisher writes sent[i],
// then each handler writes its own latency at i. Only the two counters are touched by more than
// one thread at the same slot.
struct Stats {
    std::vector<clock_type::time_point> sent;
    std::vector<double> db_us, fe_us;
    std::atomic<std::uint64_t> db_done{0}, fe_done{0};
};

class LatencyEmitter final : public EventEmitter {
public:
    explicit LatencyEmitter(Stats& s) : s_(s) {}
    Status emit(const std::string&, const ojson& payload) override {
        // The payload is the session id as a JSON string, and run() makes ids from the event's
        // index, so parsing it gives the slot back.
        auto idx = std::stoull(payload.get<std::string>());
        s_.fe_us[idx] = std::chrono::duration<double, std::micro>(clock_type::now() - s_.sent[idx]).count();
        // Counted after the latency is stored; the release order makes that store visible to a
        // thread that reads the new count with acquire.
        s_.fe_done.fetch_add(1, std::memory_order_release);
        return {};
    }

private:
    Stats& s_;
};

// Takes a copy, so sorting leaves the caller's samples in event order. The rank is rounded down:
// for 100000 samples, p99 is index 98999. The vector must not be empty, because size() - 1 would
// wrap.
double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void run(std::size_t in_flight, std::size_t total) {
    Stats s;
    s.sent.resize(total);
    s.db_us.resize(total);
    s.fe_us.resize(total);
    events::EventBus bus(1000);
    shutdown::ShutdownCoordinator stop;
    // Stands in for the database write and only takes the time, so the db figures show delivery
    // and handler cost without storage.
    auto recorder = [&s](const std::string&, const std::string&, const std::string& id, const std::filesystem::path&,
                         std::uint64_t, const std::optional<std::string>&) -> Status {
        auto idx = std::stoull(id);
        s.db_us[idx] = std::chrono::duration<double, std::micro>(clock_type::now() - s.sent[idx]).count();
        s.db_done.fetch_add(1, std::memory_order_release);
        return {};
    };
    auto db = events::DatabaseEventHandler::start(events::DatabaseEventHandler(bus, stop, recorder));
    auto fe = events::FrontendEventHandler::start(
        events::FrontendEventHandler(std::make_shared<LatencyEmitter>(s), bus, stop));

    std::vector<std::string> ids(total);
    for (std::size_t i = 0; i < total; ++i) ids[i] = std::to_string(i);
    auto start = clock_type::now();
    for (std::size_t i = 0; i < total; ++i) {
        // Holds the publisher back until the slower handler has caught up. With in_flight = 1,
        // event 1 waits while either count is 0 and goes out once both are 1. Neither count can
        // pass i, so the unsigned subtraction does not wrap.
        while (i - std::min(s.db_done.load(std::memory_order_acquire), s.fe_done.load(std::memory_order_acquire)) >=
               in_flight)
            std::this_thread::yield();
        // Stamped before publish, since a handler may read the slot as soon as the event is out.
        s.sent[i] = clock_type::now();
        (void)bus.publish("claude-code", events::SessionUpdated{ids[i], "proj", "/p/x.jsonl", i});
    }
    while (s.db_done.load() < total || s.fe_done.load() < total) std::this_thread::yield();
    double secs = std::chrono::duration<double>(clock_type::now() - start).count();
    // Shutdown has to be signalled before the joins, which wait for the handlers to end. The bus,
    // coordinator and samples are declared earlier and so outlive both.
    stop.shutdown();
    db.join();
    fe.join();
    std::printf("in_flight=%-5zu events=%zu  events/s=%10.0f  db p50=%7.1fus p99=%7.1fus  fe p50=%7.1fus p99=%7.1fus\n",
                in_flight, total, static_cast<double>(total) / secs, pct(s.db_us, 0.5), pct(s.db_us, 0.99),
                pct(s.fe_us, 0.5), pct(s.fe_us, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
    // Handlers log their stop lines; keep them out of the user's home.
    char tmpl[] = "/tmp/korvel-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    setenv("HOME", tmpl, 1);
    std::size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    std::printf("event bus: one publisher, both handlers subscribed\n");
    for (std::size_t n : {1, 100, 1000}) run(n, total);
    std::filesystem::remove_all(tmpl);
    return 0;
}
