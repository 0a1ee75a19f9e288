// How long korvel-headless takes to exit once its standard input closes,
// with work in progress, beside an idle host (the floor), fresh homes each:
//   (a) 1 s into a history scan (scan_historical_sessions, Claude Code) of
//       24 files of one 150 MB line each;
//   (b) with uploads stalled by a local server that sends one byte every
//       0.9 s (three sessions, so three transfers in flight; each would wait
//       its full 120 s request timeout).
// Prints each exit time per round, the median, and its ratio to the floor.
// Usage: stop_bench [--rounds N] [--busy] [DIR]
//   --busy: keeps every core spinning during the measurements
//   DIR: where the homes go (default /tmp; about 3.6 GB for the scan files,
//        written once and removed at the end)

#include <nlohmann/json.hpp>

#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/sql_bridge.hpp"
#include "database/sqlite_util.hpp"
#include "database/store.hpp"
#include "headless_home.hpp"
#include "settings.hpp"
#include "util/paths.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace korvel::bench;

namespace {

constexpr int kScanFiles = 24;
constexpr std::size_t kLineBytes = 150'000'000;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// korvel-headless with its stdin and stdout on pipes; stdout is read
// (and its lines kept) by a thread, so the host never blocks writing.
struct Host {
    pid_t pid = -1;
    int in_fd = -1;
    std::thread reader;
    std::mutex mu;
    std::string out;

    explicit Host(const fs::path& home) {
        int in[2], outp[2];
        if (::pipe(in) != 0 || ::pipe(outp) != 0) std::abort();
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(outp[1], 1);
            int err = ::open((home / "headless.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, 2);
            ::close(in[1]);
            ::close(outp[0]);
            ::setenv("HOME", home.c_str(), 1);
            ::unsetenv("XDG_CONFIG_HOME");
            ::setenv("KORVEL_LOG", "warn", 1);
            ::execl(KORVEL_HEADLESS_BIN, KORVEL_HEADLESS_BIN, nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(outp[1]);
        in_fd = in[1];
        reader = std::thread([this, fd = outp[0]] {
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
                std::lock_guard lk(mu);
                out.append(buf, static_cast<std::size_t>(n));
            }
            ::close(fd);
        });
    }
    ~Host() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (in_fd >= 0) ::close(in_fd);
        if (reader.joinable()) reader.join();
    }
    void send(const std::string& line) {
        std::string l = line + "\n";
        if (::write(in_fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::abort();
    }
    bool saw(const std::string& text) {
        std::lock_guard lk(mu);
        return out.find(text) != std::string::npos;
    }
    // Closes stdin; the seconds until the process has exited (-1 past 120 s).
    double close_and_time_exit() {
        const auto t0 = Clock::now();
        ::close(in_fd);
        in_fd = -1;
        while (Clock::now() - t0 < 120s) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return secs(Clock::now() - t0);
            }
            std::this_thread::sleep_for(1ms);
        }
        return -1;
    }
};

fs::path fresh_home(const fs::path& dir, const std::string& name) {
    fs::path home = dir / ("korvel-stop-bench-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(home);
    fs::create_directories(home);
    return home;
}

// An idle host: it answers one request, then its input closes.
double floor_round(const fs::path& dir, int round) {
    fs::path home = fresh_home(dir, "idle-" + std::to_string(round));
    double t;
    {
        Host h(home);
        h.send(R"({"id":1,"cmd":"load_config_command","args":{}})");
        if (!wait_for([&] { return h.saw(R"("id":1)"); }, 30s)) std::fprintf(stderr, "idle host did not answer\n");
        std::this_thread::sleep_for(1s);
        t = h.close_and_time_exit();
    }
    fs::remove_all(home);
    return t;
}

void write_scan_files(const fs::path& projects) {
    fs::create_directories(projects);
    const std::string piece(1 << 20, 'x');
    for (int i = 0; i < kScanFiles; ++i) {
        std::ofstream f(projects / ("s" + std::to_string(i) + ".jsonl"), std::ios::binary | std::ios::trunc);
        for (std::size_t left = kLineBytes; left > 0;) {
            const std::size_t k = std::min(left, piece.size());
            f.write(piece.data(), static_cast<std::streamsize>(k));
            left -= k;
        }
        f << "\n";
    }
}

// 1 s into the scan of the shared files (linked into a fresh home).
double scan_round(const fs::path& dir, const fs::path& files, int round, bool& answered_stopped) {
    fs::path home = fresh_home(dir, "scan-" + std::to_string(round));
    fs::create_directories(home / ".korvel" / "providers");
    fs::create_directory_symlink(files, home / "claude-home");
    write_text(home / ".korvel" / "providers" / "claude-code.json", provider_json("~/claude-home"));
    double t;
    {
        Host h(home);
        h.send(R"({"id":1,"cmd":"load_config_command","args":{}})");
        wait_for([&] { return h.saw(R"("id":1)"); }, 30s);
        h.send(R"({"id":2,"cmd":"scan_historical_sessions","args":{"providerId":"claude-code"}})");
        std::this_thread::sleep_for(1s);
        const bool done_early = h.saw(R"("id":2)");
        t = h.close_and_time_exit();
        answered_stopped = !done_early && h.saw("History scan stopped");
    }
    fs::remove_all(home);
    return t;
}

// Sends the hash check's answer one byte every 0.9 s, never finishing.
class DribblingServer {
public:
    DribblingServer() {
        auto dribble = [this](const httplib::Request&, httplib::Response& res) {
            ++open_;
            res.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
                for (int i = 0; i < 9 && !stopping_; ++i) std::this_thread::sleep_for(100ms);
                return !stopping_ && sink.write(" ", 1);
            });
        };
        svr.Get(".*", dribble);
        svr.Post(".*", dribble);
        svr.new_task_queue = [] { return new httplib::ThreadPool(16); };
        port_ = svr.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { svr.listen_after_bind(); });
        while (!svr.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~DribblingServer() {
        stopping_ = true;
        svr.stop();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int opened() const { return open_; }

private:
    httplib::Server svr;
    std::atomic<bool> stopping_{false};
    std::atomic<int> open_{0};
    int port_ = 0;
    std::thread thread_;
};

void upload_home(const fs::path& home, const std::string& server) {
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    korvel::KorvelConfig account;
    account.apiKey = "bench-key";
    account.serverUrl = server;
    account.tenantId = "t";
    (void)korvel::config::save_config(account);
    korvel::ProviderConfig pc;
    pc.syncMode = "Transcript and Metrics";
    (void)korvel::config::save_provider_config("claude-code", pc);
    korvel::database::Store store;
    if (auto s = korvel::database::init_database(store); !s) {
        std::fprintf(stderr, "database: %s\n", s.error().c_str());
        std::exit(1);
    }
    for (int i = 0; i < 3; ++i) {
        const std::string sid = "stall-" + std::to_string(i);
        // Inside Claude Code's tree, the only place its uploads read from.
        const fs::path file = home / ".claude" / "projects" / "p" / (sid + ".jsonl");
        fs::create_directories(file.parent_path());
        write_text(file, "{\"timestamp\":\"2024-01-01T00:00:00Z\"}\n");
        // As the recorder writes a row: the page's SQL may not add one.
        auto lk = store.lock_open_connection();
        auto st = lk ? korvel::database::Stmt::prepare(
                           lk->db(),
                           "INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, "
                           "file_size, session_start_time, session_end_time, created_at, uploaded_at) VALUES (?, "
                           "'claude-code', 'p', ?, ?, ?, 38, 1, 2, 1, 1)")
                     : korvel::Result<korvel::database::Stmt>(std::move(lk).take_error());
        if (!st) {
            std::fprintf(stderr, "insert: %s\n", st.error().c_str());
            continue;
        }
        const std::string row = "row-" + sid, name = sid + ".jsonl", path = file.string();
        st->bind(1, std::string_view(row)).bind(2, std::string_view(sid)).bind(3, std::string_view(name));
        st->bind(4, std::string_view(path));
        if (auto r = st->step(); !r) std::fprintf(stderr, "insert: %s\n", r.error().c_str());
    }
}

// Three uploads stalled at the server when stdin closes. `unsynced`: the
// sessions left unsynced and not failed after the exit (all three: they go
// again at the next start).
double upload_round(const fs::path& dir, int round, int& unsynced) {
    fs::path home = fresh_home(dir, "upload-" + std::to_string(round));
    DribblingServer server;
    upload_home(home, server.base());
    double t = -1;
    {
        Host h(home);
        // The host polls the database ten seconds after it starts.
        if (!wait_for([&] { return server.opened() >= 3; }, 60s)) std::fprintf(stderr, "uploads did not start\n");
        std::this_thread::sleep_for(1s);
        t = h.close_and_time_exit();
    }
    korvel::database::Store store;
    unsynced = -1;
    if (korvel::database::init_database(store))
        if (auto r = korvel::database::execute_sql_query(
                store, "SELECT COUNT(*) AS n FROM agent_sessions WHERE synced_to_server = 0 AND sync_failed_reason IS NULL",
                {});
            r && !r->empty())
            unsynced = (*r)[0]["n"].get<int>();
    fs::remove_all(home);
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void print_row(const char* what, const std::vector<double>& times, double floor) {
    std::printf("%-34s", what);
    for (double t : times) std::printf(" %6.2f", t);
    const double m = median(times);
    std::printf("   median %6.2f s", m);
    if (floor > 0) std::printf("  (%.1fx the floor, %+.2f s)", m / floor, m - floor);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    bool busy = false;
    fs::path dir = "/tmp";
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--busy"))
            busy = true;
        else
            dir = argv[i];
    }
    ::signal(SIGPIPE, SIG_IGN);

    const fs::path files = fresh_home(dir, "scan-files");
    std::printf("writing %d files of one %zu-byte line each ...\n", kScanFiles, kLineBytes);
    std::fflush(stdout);
    write_scan_files(files / "projects" / "-w-app");

    std::atomic<bool> spinning{busy};
    std::vector<std::thread> spinners;
    if (busy)
        for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
            spinners.emplace_back([&] {
                volatile std::uint64_t x = 0;
                while (spinning) x = x + 1;
            });

    std::vector<double> idle, scan, upload;
    int stopped_answers = 0, left_unsynced = 0;
    for (int r = 0; r < rounds; ++r) {
        idle.push_back(floor_round(dir, r));
        bool stopped = false;
        scan.push_back(scan_round(dir, files, r, stopped));
        stopped_answers += stopped;
        int unsynced = 0;
        upload.push_back(upload_round(dir, r, unsynced));
        left_unsynced += unsynced;
    }
    spinning = false;
    for (auto& t : spinners) t.join();
    fs::remove_all(files);

    std::printf("exit after stdin closes (s), %d rounds, machine %s:\n", rounds,
                busy ? "busy (every core spinning)" : "as found");
    const double floor = median(idle);
    print_row("idle host (floor)", idle, 0);
    print_row("1 s into a 24 x 150 MB scan", scan, floor);
    print_row("3 uploads stalled (1 byte/0.9 s)", upload, floor);
    std::printf("scans answered \"stopped\": %d/%d; stalled sessions left unsynced for the next start: %d/%d\n",
                stopped_answers, rounds, left_unsynced, 3 * rounds);
    auto within = [](const std::vector<double>& v) {
        return std::all_of(v.begin(), v.end(), [](double t) { return t >= 0 && t < 2.0; });
    };
    const bool ok = within(scan) && within(upload) && stopped_answers == rounds && left_unsynced == 3 * rounds;
    std::printf("%s (aim: every round under 2 s)\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
