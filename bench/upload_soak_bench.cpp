// Upload soak: a loopback server that answers 5xx, 429, dropped
// connections, slow bodies and stalls past the client's timeout at random.
//
// Part 1, in process, N sessions (default 1000) with shortened waits (retry
// unit 20 ms, so back-offs of 80 and 160 ms; for a busy server or a broken
// connection a unit of 80 ms, so 80, 160, 320 and 640 ms): every session
// must end synced or failed with a reason, none accepted twice, at most 3 in
// flight, and the gaps between attempts of one session at least the back-off.
// Part 2, korvel-headless with its real timings and M sessions (default
// 200): SIGKILL once some are synced, start again, and every session must
// still end synced or failed.
//
// Usage: upload_soak_bench [--sessions N] [--kill-sessions M] [--seed S]

#include <nlohmann/json.hpp>

#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "database/queries.hpp"
#include "net/curl_http_client.hpp"
#include "database/sql_bridge.hpp"
#include "database/sqlite_util.hpp"
#include "database/store.hpp"
#include "settings.hpp"
#include "upload_queue/queue.hpp"

using namespace korvel;
namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double secs(steady::duration d) { return std::chrono::duration<double>(d).count(); }

// What the server saw, per session.
struct Ledger {
    // Guards every field below: handler threads write them while a part of the benchmark may be
    // reading.
    std::mutex mu;
    std::map<std::string, std::vector<steady::time_point>> attempts;  // check-hash arrivals
    std::map<std::string, int> accepted;                             // upload-v2 answered 2xx
    std::map<std::string, int> faults;
    // Counts handlers inside serve(), not open connections: a body sent by a content provider goes
    // out after serve() has returned.
    int in_flight = 0, max_in_flight = 0;
    std::uint64_t requests = 0;
};

// Sends every GET and POST through serve(), which records the request and then draws its fate. The
// ledger is held by reference and must outlive the server, so both parts declare it first.
class FaultyServer {
public:
    FaultyServer(Ledger& ledger, double fault_rate, std::uint32_t seed, std::chrono::milliseconds stall)
        : ledger_(ledger), rate_(fault_rate), rng_(seed), stall_(stall) {
        auto handle = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
        svr.Get(".*", handle);
        svr.Post(".*", handle);
        // A stalled handler keeps its worker thread for the whole stall; sixteen workers leave
        // room to answer other requests meanwhile.
        svr.new_task_queue = [] { return new httplib::ThreadPool(16); };
        // Binding comes before the thread starts so that the port is known by the time base() is
        // called.
        port_ = svr.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { svr.listen_after_bind(); });
        while (!svr.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~FaultyServer() {
        svr.stop();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    httplib::Server svr;

private:
    // 0 means no fault, otherwise 1 to 5 with equal chance. At a rate of 0.2 each kind gets 4% of
    // requests, and as kind 5 still succeeds, 16% really fail. Handlers share the generator, hence
    // the lock; the seed fixes the draws, but thread timing decides which request gets which.
    int pick() {
        std::lock_guard lk(rng_mu_);
        std::uniform_real_distribution<double> u(0, 1);
        if (u(rng_) >= rate_) return 0;
        return std::uniform_int_distribution<int>(1, 5)(rng_);
    }
    void serve(const httplib::Request& req, httplib::Response& res) {
        std::string sid = req.get_param_value("sessionId");
        // Without a query parameter the id comes from the JSON body. The parse is told not to
        // throw, so a body that is not JSON just leaves sid empty, and the request is counted
        // under the empty key.
        if (sid.empty())
            if (auto b = nlohmann::json::parse(req.body, nullptr, false); b.is_object() && b.contains("sessionId"))
                sid = b["sessionId"].get<std::string>();
        {
            std::lock_guard lk(ledger_.mu);
            ++ledger_.requests;
            ledger_.max_in_flight = std::max(ledger_.max_in_flight, ++ledger_.in_flight);
            // Stamped on arrival, before the fault is drawn, so attempts that go on to fail count
            // as well. The clock is read under the lock, which keeps each session's times in
            // order.
            if (req.path == "/api/agent-sessions/check-hash") ledger_.attempts[sid].push_back(steady::now());
        }
        const int fault = pick();
        switch (fault) {
            case 1:
                // The code, 500 to 504, follows from the session id, so a session hit by this
                // fault again gets the same one.
                res.status = 500 + static_cast<int>(std::hash<std::string>{}(sid) % 5);
                res.set_content("server trouble", "text/plain");
                break;
            case 2:
                res.status = 429;
                res.set_content("slow down", "text/plain");
                break;
            case 3:  // the connection drops half-way through the body
                // The first call sends 7 bytes; the next comes with offset 7 and returns false,
                // which makes httplib abandon the response without its closing chunk.
                res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
                    if (offset > 0) return false;
                    sink.write("partial", 7);
                    return true;
                });
                break;
            case 4:  // stalls past the client's timeout
                // In part 1 this is 400 ms against a request timeout of 250 ms, so the client has
                // left while the handler still sleeps and still counts as in flight.
                std::this_thread::sleep_for(stall_);
                res.status = 503;
                break;
            default: {
                // 5: a slow but complete answer; 0: a prompt one.
                std::string body = req.path == "/api/agent-sessions/check-hash" ? R"({"needsUpload":true})" : "";
                // 50 ms in part 1, well inside the 250 ms timeout, so the answer still arrives.
                if (fault == 5) std::this_thread::sleep_for(stall_ / 8);
                if (!body.empty()) res.set_content(body, "application/json");
                if (req.path == "/api/agent-sessions/upload-v2") {
                    std::lock_guard lk(ledger_.mu);
                    // Counted before the response goes out, so a client killed at this moment
                    // leaves an accepted session that it never marked as synced.
                    ++ledger_.accepted[sid];
                }
            }
        }
        if (fault != 0 && fault != 5) {
            std::lock_guard lk(ledger_.mu);
            ++ledger_.faults[sid];
        }
        // The earlier guards on this mutex ended with their own blocks; a std::mutex must not be
        // locked again by the thread that holds it.
        std::lock_guard lk(ledger_.mu);
        --ledger_.in_flight;
    }

    Ledger& ledger_;
    double rate_;
    std::mutex rng_mu_;
    std::mt19937 rng_;
    std::chrono::milliseconds stall_;
    int port_ = 0;
    std::thread thread_;
};

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// Prepares the account, the provider settings, the database and one small file per session. The
// server must already be bound, because its address is saved in the config.
void setup_home(const fs::path& home, const std::string& server, std::size_t sessions, database::Store& store) {
    // Set before any config or database call, so that these use the benchmark's home and not the
    // user's. The host started in part 2 inherits the environment.
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    KorvelConfig account;
    account.apiKey = "soak-key";
    account.serverUrl = server;
    account.tenantId = "t";
    (void)config::save_config(account);
    ProviderConfig pc;
    pc.syncMode = "Transcript and Metrics";
    (void)config::save_provider_config("claude-code", pc);
    if (auto s = database::init_database(store); !s) {
        std::fprintf(stderr, "database: %s\n", s.error().c_str());
        std::exit(1);
    }
    // Holds the store's connection until the function returns. A single transaction spares SQLite
    // a commit per row.
    auto lk = store.lock_open_connection();
    (void)database::exec_sql(lk->db(), "BEGIN");
    for (std::size_t i = 0; i < sessions; ++i) {
        const std::string sid = "soak-" + std::to_string(i);
        const fs::path file = home / "sessions" / (sid + ".jsonl");
        // The index makes the content of every file different.
        write(file, "{\"timestamp\":\"2024-01-01T00:00:00Z\",\"n\":" + std::to_string(i) + "}\n");
        // The sync columns are not named here, so they start at the schema's defaults.
        auto st = database::Stmt::prepare(
            lk->db(),
            "INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size, "
            "session_start_time, session_end_time, created_at, uploaded_at) VALUES (?, 'claude-code', 'p', ?, ?, ?, "
            "40, 1, 2, ?, ?)");
        // Named locals, not temporaries: the views bound below must stay valid until run().
        const std::string id = "row-" + sid, name = sid + ".jsonl", path = file.string();
        st->bind(1, std::string_view(id)).bind(2, std::string_view(sid)).bind(3, std::string_view(name));
        st->bind(4, std::string_view(path));
        st->bind(5, static_cast<std::int64_t>(i)).bind(6, static_cast<std::int64_t>(i));
        (void)st->run();
    }
    (void)database::exec_sql(lk->db(), "COMMIT");
}

// The client seam, counting requests open at once: each upload sends its
// requests one after the other, so this is the uploads in flight.
class CountingClient final : public net::HttpClient {
public:
    Result<net::HttpResponse> send(const net::HttpRequest& r) override {
        const int now = ++open_;
        // Raises the maximum without a lock. A failed exchange reloads m, so a thread holding 2
        // that finds 3 already stored stops instead of lowering it.
        for (int m = max_.load(); now > m && !max_.compare_exchange_weak(m, now);) {
        }
        auto out = inner_.send(r);
        --open_;
        return out;
    }
    int max() const { return max_.load(); }

private:
    net::CurlHttpClient inner_;
    std::atomic<int> open_{0}, max_{0};
};

struct Outcome {
    std::size_t synced = 0, failed = 0, neither = 0, failed_without_reason = 0;
};

// Puts each row in one class. Synced wins over a leftover reason, and `neither` holds the rows not
// yet settled: of 1000 rows with 790 synced and 10 given a reason, 200 remain. Both parts wait for
// that to reach 0.
Outcome outcome(database::Store& store) {
    Outcome o;
    auto rows = database::execute_sql_query(store, "SELECT synced_to_server, sync_failed_reason FROM agent_sessions", {});
    for (auto& r : *rows) {
        if (r["synced_to_server"] == 1)
            ++o.synced;
        else if (!r["sync_failed_reason"].is_null())
            ++o.failed;
        else
            ++o.neither;
    }
    return o;
}

// Runs the queue inside this process against a 20% fault rate, then judges it from the database,
// the ledger and the counting client. Returns 0 on a pass and 1 on a failure.
int part_in_process(std::size_t n, std::uint32_t seed) {
    const fs::path home = fs::temp_directory_path() / ("korvel-soak-" + std::to_string(getpid()));
    fs::remove_all(home);
    Ledger ledger;
    FaultyServer server(ledger, 0.2, seed, 400ms);
    auto store = std::make_shared<database::Store>();
    setup_home(home, server.base(), n, *store);

    upload_queue::UploadOptions o;
    o.cycle_pause = 2ms;
    o.poll_interval = 200ms;
    o.retry_unit = 20ms;
    o.transient_retry_unit = 80ms;
    // Has to lie between the slow answer (50 ms) and the stall (400 ms), or the two faults would
    // look alike to the client.
    o.request_timeout = 250ms;
    o.connect_timeout = 250ms;
    auto client = std::make_shared<CountingClient>();
    upload_queue::UploadQueue queue(store, client, nullptr, o);
    queue.set_config(*config::load_config());
    const auto t0 = steady::now();
    (void)queue.start_processing();
    Outcome res;
    // If the 600 s run out, `neither` is still above 0 and the check at the end fails.
    while (steady::now() - t0 < 600s) {
        res = outcome(*store);
        if (res.neither == 0) break;
        std::this_thread::sleep_for(100ms);
    }
    const double took = secs(steady::now() - t0);
    queue.stop();

    // Stalled handlers may still be running after the queue has stopped. Declared after the
    // server, this guard is released before the server's destructor joins those handlers, which
    // need the mutex to finish.
    std::lock_guard lk(ledger.mu);
    int twice = 0;
    // Counts sessions, not extra uploads: one accepted three times adds 1.
    for (auto& [sid, k] : ledger.accepted) twice += k > 1;
    // Stays at 1e9 when no session needed a further attempt, which passes the gap checks.
    double min_gap1 = 1e9, min_gap2 = 1e9;
    std::map<std::size_t, std::size_t> by_attempts;
    for (auto& [sid, times] : ledger.attempts) {
        ++by_attempts[times.size()];
        // Only the first two gaps are checked, since both retry units start with 80 and 160 ms.
        if (times.size() > 1) min_gap1 = std::min(min_gap1, secs(times[1] - times[0]));
        if (times.size() > 2) min_gap2 = std::min(min_gap2, secs(times[2] - times[1]));
    }
    std::printf("in-process: %zu sessions in %.1f s (%llu requests, fault rate 20%%)\n", n, took,
                static_cast<unsigned long long>(ledger.requests));
    std::printf("  synced %zu, failed with reason %zu, unresolved %zu\n", res.synced, res.failed, res.neither);
    std::printf("  accepted twice: %d; max requests open at the client: %d (server handlers still running after "
                "the client gave up included: %d)\n",
                twice, client->max(), ledger.max_in_flight);
    for (auto& [k, count] : by_attempts) std::printf("  sessions with %zu attempt(s): %zu\n", k, count);
    std::printf("  smallest gap before attempt 2: %.0f ms (back-off 80 ms); before attempt 3: %.0f ms (160 ms)\n",
                min_gap1 * 1000, min_gap2 * 1000);
    fs::remove_all(home);
    // The limit of 3 applies to the client's count, because handlers that outlive a timeout
    // inflate the server's. Five attempts are the first one plus the four back-offs of 80, 160,
    // 320 and 640 ms.
    const bool ok = res.neither == 0 && twice == 0 && client->max() <= 3 && min_gap1 >= 0.080 &&
                    min_gap2 >= 0.160 && by_attempts.rbegin()->first <= 5;
    std::printf("  %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}

// Starts korvel-headless on the given home and hands the write end of its stdin to the caller, who
// must keep it open for as long as the host should run.
pid_t start_host(const fs::path& home, int& stdin_fd) {
    int in[2];
    if (pipe(in) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        // Otherwise the child would hold its own stdin open and never see end of input.
        close(in[1]);
        setenv("HOME", home.c_str(), 1);
        execl(KORVEL_HEADLESS_BIN, KORVEL_HEADLESS_BIN, nullptr);
        // _exit skips the exit handlers and the unflushed stdio buffers copied from the parent.
        _exit(127);
    }
    close(in[0]);
    stdin_fd = in[1];
    return pid;
}

// Kills one host part-way, starts a second on the same home and checks that every session still
// settles. This process follows progress by reading the database the hosts write to.
int part_kill(std::size_t n, std::uint32_t seed) {
    const fs::path home = fs::temp_directory_path() / ("korvel-soak-kill-" + std::to_string(getpid()));
    fs::remove_all(home);
    Ledger ledger;
    FaultyServer server(ledger, 0.1, seed, 200ms);
    auto store = std::make_shared<database::Store>();
    setup_home(home, server.base(), n, *store);

    int in_fd = -1;
    const auto t0 = steady::now();
    pid_t pid = start_host(home, in_fd);
    std::size_t before = 0;
    while (steady::now() - t0 < 300s) {
        before = outcome(*store).synced;
        // Whole-number division: 200 sessions give 66. Below 3 sessions the threshold is 0 and the
        // kill comes at the first check.
        if (before >= n / 3) break;
        std::this_thread::sleep_for(50ms);
    }
    // SIGKILL cannot be caught, so the host has no chance to save anything. Waiting for it makes
    // sure it is gone before its successor opens the same database.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(in_fd);
    const auto at_kill = outcome(*store);
    // May exceed the synced count: 68 accepted against 66 synced would mean two uploads answered
    // but not yet marked.
    int accepted_at_kill = 0;
    {
        std::lock_guard lk(ledger.mu);
        for (auto& [sid, k] : ledger.accepted) accepted_at_kill += k;
    }

    pid = start_host(home, in_fd);
    Outcome res;
    // Measured from the first start, so both hosts share the 600 s.
    while (steady::now() - t0 < 600s) {
        res = outcome(*store);
        if (res.neither == 0) break;
        std::this_thread::sleep_for(200ms);
    }
    const double took = secs(steady::now() - t0);
    close(in_fd);  // end of input: the host shuts down
    waitpid(pid, nullptr, 0);

    // As in part 1, released before the server's destructor waits for its handlers.
    std::lock_guard lk(ledger.mu);
    int twice = 0;
    for (auto& [sid, k] : ledger.accepted) twice += k > 1;
    std::printf("korvel-headless with SIGKILL: %zu sessions in %.1f s (real timings, fault rate 10%%)\n", n, took);
    std::printf("  at the kill: %zu synced, %zu failed, %zu left (%d accepted by the server)\n", at_kill.synced,
                at_kill.failed, at_kill.neither, accepted_at_kill);
    std::printf("  after the restart: synced %zu, failed with reason %zu, unresolved %zu\n", res.synced, res.failed,
                res.neither);
    std::printf("  accepted twice: %d (uploads the kill cut off between the answer and the mark)\n", twice);
    std::printf("  max handlers running at the server: %d (stalled ones outlive the client's timeout)\n",
                ledger.max_in_flight);
    fs::remove_all(home);
    // Repeats are allowed here, one for each of the three uploads that can be in flight at the
    // kill.
    const bool ok = res.neither == 0 && twice <= 3;
    std::printf("  %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t n = 1000, kill_n = 200;
    std::uint32_t seed = 7;
    // Options are read in pairs: an unknown name is skipped with its value, and a last argument
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--sessions") n = std::stoul(argv[i + 1]);
        if (a == "--kill-sessions") kill_n = std::stoul(argv[i + 1]);
        if (a == "--seed") seed = static_cast<std::uint32_t>(std::stoul(argv[i + 1]));
    }
    // libcurl takes proxies from the environment, which could divert the loopback requests.
    // Cleared before either part runs, so the child hosts inherit the change.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
    int rc = part_in_process(n, seed);
    // --kill-sessions 0 skips part 2. The next seed gives it a fault sequence of its own, and a
    // failure in either part makes the exit code 1.
    if (kill_n > 0) rc |= part_kill(kill_n, seed + 1);
    return rc;
}
