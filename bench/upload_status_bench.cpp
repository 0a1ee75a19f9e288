// The calls the window polls, against a long history: korvel-headless over
// a store of 100,000 sessions (13,000 unsynced, 300 failed) beside one of
// 10 (2 unsynced, 1 failed), each in a fresh home and host so the peak is
// that case's. Claude Code uploads everything, its watcher runs, and the
// account points at a local server that accepts and never answers, so the
// processor's poll fills the queue and three uploads stay in flight (the
// first poll runs 10 s after the start; the calls are timed after it). The
// rows are written straight into the store; the unsynced ones have a small
// transcript outside the watched folder.
// Prints each call's median and slowest answer over the rounds (from the
// request's write to its answer line), the answer's size, and the host's
// peak resident memory, the two cases side by side with the load average.
// Usage: upload_status_bench [--sessions N] [--unsynced U] [--failed F] [--rounds R] [DIR]

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdlib>

#include "database/sqlite_util.hpp"
#include "database/store.hpp"
#include "headless_home.hpp"
#include "headless_host.hpp"
#include "json/json_util.hpp"
#include "settings.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace korvel;
using namespace korvel::bench;

namespace {

struct Shape {
    std::size_t sessions, unsynced, failed;
};

// A listener that takes connections into its backlog and never reads them:
// an upload to it waits for its answer until the request times out.
struct SilentServer {
    int fd = -1, port = 0;
    SilentServer() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd, 64) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
            std::perror("listen");
            std::exit(1);
        }
        port = ntohs(a.sin_port);
    }
    ~SilentServer() { ::close(fd); }
};

// The home's settings and its store, the rows written straight into it.
void make_home(const fs::path& home, const Shape& shape, int port) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
    // One project folder, empty: the watcher starts and nothing is caught up.
    fs::create_directories(home / ".claude" / "projects" / "-src-bench");
    fs::create_directories(home / "transcripts");
    KorvelConfig account;
    account.apiKey = "bench-key";
    account.serverUrl = "http://127.0.0.1:" + std::to_string(port);
    account.tenantId = "t";
    ProviderConfig pc;
    pc.enabled = true;
    pc.homeDirectory = (home / ".claude").string();
    pc.syncMode = "Transcript and Metrics";
    if (!config::save_config(account) || !config::save_provider_config("claude-code", pc)) {
        std::fprintf(stderr, "cannot write the settings\n");
        std::exit(1);
    }
    database::Store store;
    if (auto s = database::init_database(store); !s) {
        std::fprintf(stderr, "database: %s\n", s.error().c_str());
        std::exit(1);
    }
    auto lk = store.lock_open_connection();
    (void)database::exec_sql(lk->db(), "BEGIN");
    auto st = database::Stmt::prepare(
        lk->db(),
        "INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size, "
        "session_start_time, session_end_time, duration_ms, created_at, uploaded_at, synced_to_server, cwd, "
        "core_metrics_status, sync_failed_reason) VALUES (?, 'claude-code', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "'completed', ?)");
    if (!st) {
        std::fprintf(stderr, "insert: %s\n", st.error().c_str());
        std::exit(1);
    }
    // The unsynced and the failed rows spread through the history.
    const std::int64_t t0 = 1'700'000'000'000;
    for (std::size_t i = 0; i < shape.sessions; ++i) {
        char sid[64];
        std::snprintf(sid, sizeof sid, "%08zx-4b1c-4d2e-9f3a-%012zx", i, i * 7919);
        const std::string project = "project-" + std::to_string(i % 40);
        const std::string cwd = home.string() + "/src/" + project;
        const std::string name = std::string(sid) + ".jsonl";
        const std::string path = (home / "transcripts" / name).string();
        const bool unsynced = i % (shape.sessions / shape.unsynced) == 0;
        const bool failed = !unsynced && (i + 1) % (shape.sessions / shape.failed) == 0;
        const std::int64_t start = t0 + static_cast<std::int64_t>(i) * 60'000;
        // What an upload reads: the transcripts of the unsynced ones.
        if (unsynced)
            write_text(path, R"({"type":"user","timestamp":"2025-01-01T10:00:00.000Z"})" "\n"
                             R"({"type":"assistant","timestamp":"2025-01-01T10:30:00.000Z"})" "\n");
        const std::string id = "row-" + std::string(sid);
        sqlite3_reset(st->raw());
        st->bind(1, std::string_view(id)).bind(2, std::string_view(project)).bind(3, std::string_view(sid));
        st->bind(4, std::string_view(name)).bind(5, std::string_view(path));
        st->bind(6, std::int64_t{40'000 + static_cast<std::int64_t>(i % 5000)});
        st->bind(7, start).bind(8, start + 1'800'000).bind(9, std::int64_t{1'800'000});
        st->bind(10, start + 1'900'000).bind(11, start + 1'900'000).bind(12, std::int64_t{unsynced ? 0 : 1});
        st->bind(13, std::string_view(cwd));
        if (failed)
            st->bind(14, std::string_view("500 Internal Server Error: try later"));
        else
            st->bind_null(14);
        if (auto r = st->run(); !r) {
            std::fprintf(stderr, "insert: %s\n", r.error().c_str());
            std::exit(1);
        }
    }
    (void)database::exec_sql(lk->db(), "COMMIT");
}

// korvel-headless in its home, with standard input and output on pipes.
struct PipedHost {
    fs::path home;
    pid_t pid = -1;
    int in_fd = -1, out_fd = -1;
    std::string buf;
    std::size_t last_bytes = 0;

    explicit PipedHost(fs::path h) : home(std::move(h)) {}
    ~PipedHost() {
        if (in_fd >= 0) ::close(in_fd);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (out_fd >= 0) ::close(out_fd);
    }
    void start() {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            int err = ::open((home / "headless.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, 2);
            ::setenv("NO_COLOR", "1", 1);
            ::execl(KORVEL_HEADLESS_BIN, KORVEL_HEADLESS_BIN, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_fd = in[1];
        out_fd = out[0];
    }
    std::string err_text() const {
        std::ifstream f(home / "headless.stderr");
        return std::string((std::istreambuf_iterator<char>(f)), {});
    }
    // The kernel's high-water mark of the host's resident memory.
    long peak_kb() const {
        std::ifstream f("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
        return 0;
    }
    void close_and_wait() {
        ::close(in_fd);
        in_fd = -1;
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    // The answer to one request, with its time in milliseconds.
    std::optional<ojson> request(const std::string& cmd, double* ms = nullptr) {
        static int next = 0;
        const std::string id = "b" + std::to_string(++next);
        const std::string line = R"({"id":")" + id + R"(","cmd":")" + cmd + R"(","args":{}})" "\n";
        const auto t0 = std::chrono::steady_clock::now();
        if (::write(in_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
        for (;;) {
            for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
                const double took = ms_since(t0);
                std::string one = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                if (one.find("\"id\":\"" + id + "\"") == std::string::npos) continue;
                if (ms) *ms = took;
                last_bytes = one.size();
                auto j = parse_json_lenient(one);
                if (!j) return std::nullopt;
                return *j;
            }
            char chunk[1 << 16];
            pollfd pfd{out_fd, POLLIN, 0};
            if (::poll(&pfd, 1, 60000) <= 0) return std::nullopt;
            ssize_t n = ::read(out_fd, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buf.append(chunk, static_cast<std::size_t>(n));
        }
    }
};

const char* const kCalls[] = {"get_upload_queue_status", "get_claude_watcher_status", "get_upload_queue_items"};

struct Figures {
    std::vector<std::vector<double>> ms{std::size(kCalls)};
    std::vector<std::size_t> bytes = std::vector<std::size_t>(std::size(kCalls));
    long peak_kb = 0;
    std::string note;
};

std::string median_max(const std::vector<double>& v) {
    if (v.empty()) return "           -";
    auto s = v;
    std::sort(s.begin(), s.end());
    char b[64];
    std::snprintf(b, sizeof b, "%7.2f / %7.2f", s[s.size() / 2], s.back());
    return b;
}

Figures run_case(const char* base, const Shape& shape, int rounds) {
    Figures f;
    auto home = fresh_dir(base, "upload-status");
    if (!home) std::exit(1);
    SilentServer server;
    const auto t_setup = std::chrono::steady_clock::now();
    make_home(*home, shape, server.port);
    std::fprintf(stderr, "  %zu sessions written in %.1f s\n", shape.sessions, ms_since(t_setup) / 1000);
    PipedHost h(*home);
    h.start();
    // The watcher first, then the first poll of the processor.
    const bool running = wait_for(
        [&] {
            auto a = h.request("get_claude_watcher_status");
            return a && (*a)["ok"] == true && (*a)["value"]["is_running"] == true;
        },
        30s);
    const bool polled =
        wait_for([&] { return h.err_text().find("unsynced sessions in database") != std::string::npos; }, 30s);
    if (!running || !polled) f.note = std::string(running ? "" : " watcher not running;") + (polled ? "" : " no poll;");
    for (int r = 0; r < rounds; ++r)
        for (std::size_t c = 0; c < std::size(kCalls); ++c) {
            double ms = 0;
            auto a = h.request(kCalls[c], &ms);
            if (!a || (*a)["ok"] != true) {
                f.note += std::string(" ") + kCalls[c] + " failed;";
                continue;
            }
            f.ms[c].push_back(ms);
            f.bytes[c] = h.last_bytes;
        }
    f.peak_kb = h.peak_kb();
    h.close_and_wait();
    if (!std::getenv("KEEP")) fs::remove_all(*home);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    Shape big{100'000, 13'000, 300};
    int rounds = 10;
    const char* base = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::strtoull(argv[++i], nullptr, 10) : 0ull; };
        if (a == "--sessions") big.sessions = next();
        else if (a == "--unsynced") big.unsynced = next();
        else if (a == "--failed") big.failed = next();
        else if (a == "--rounds") rounds = static_cast<int>(next());
        else base = argv[i];
    }
    if (big.sessions == 0 || big.unsynced == 0 || big.failed == 0 || big.unsynced + big.failed > big.sessions ||
        rounds <= 0) {
        std::fprintf(stderr, "usage: upload_status_bench [--sessions N] [--unsynced U] [--failed F] [--rounds R] [DIR]\n");
        return 2;
    }
    const Shape small{10, 2, 1};
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::fprintf(stderr, "case: %zu sessions\n", small.sessions);
    Figures a = run_case(base, small, rounds);
    std::fprintf(stderr, "case: %zu sessions\n", big.sessions);
    Figures b = run_case(base, big, rounds);
    double after[3] = {0, 0, 0};
    getloadavg(after, 3);

    std::printf("upload status calls, %d rounds each, median / max ms (answer bytes)\n", rounds);
    std::printf("load average %.2f %.2f %.2f before, %.2f %.2f %.2f after\n", load[0], load[1], load[2], after[0],
                after[1], after[2]);
    std::printf("%-28s %-30s %-30s\n", "", "10 sessions", (std::to_string(big.sessions) + " sessions (" +
                                                             std::to_string(big.unsynced) + " unsynced)").c_str());
    for (std::size_t c = 0; c < std::size(kCalls); ++c)
        std::printf("%-28s %s (%8zu)   %s (%8zu)\n", kCalls[c], median_max(a.ms[c]).c_str(), a.bytes[c],
                    median_max(b.ms[c]).c_str(), b.bytes[c]);
    std::printf("%-28s %10.1f MB                  %10.1f MB\n", "peak resident memory", a.peak_kb / 1024.0,
                b.peak_kb / 1024.0);
    if (!a.note.empty() || !b.note.empty()) std::printf("notes:%s%s\n", a.note.c_str(), b.note.c_str());
    return 0;
}
