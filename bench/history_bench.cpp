// Importing a whole history: 2,000 synthetic Claude Code sessions, first
// through record_sessions in this process, then as the interface does it,
// `scan_historical_sessions` sent to korvel-headless (scan, record and the
// answer), each into a fresh database and then again (every row exists),
// each against `cat` of the corpus in the same run. Run once with working directories that do not
// exist and once with real git working directories, each in a process of
// its own so that the peak RSS is that case's.
//
// With --peer, a token-report tool reads the same corpus (HOME pointed at
// it) beside each pass, and each pass is given as a ratio of its time.
//
// The host's read calls in each pass (read and pread, from /proc/PID/io)
// are given beside its time. With KORVEL_BENCH_STRACE=FILE the host's
// system calls during the rescan are counted by `strace -c -f` into FILE.
// --host runs another build's korvel-headless (an earlier one, say) in
// the same round.
//
// Usage: history_bench [--sessions N] [--turns T] [--cwd missing|git] [--peer PATH_TO_CCUSAGE] [--host PATH]

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "database/recording.hpp"
#include "database/sql_bridge.hpp"
#include "database/store.hpp"
#include "providers/session_file_facts.hpp"
#include "json/json_util.hpp"
#include "runtime.hpp"
#include "synthetic_history.hpp"

using namespace korvel;
using namespace korvel::bench;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point t0) { return std::chrono::duration<double>(clock_type::now() - t0).count(); }

long peak_rss_kb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

double run_cat(const fs::path& root) {
    std::string cmd = "find '" + root.string() + "' -name '*.jsonl' -exec cat {} + > /dev/null";
    auto t0 = clock_type::now();
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cat failed\n");
    return seconds_since(t0);
}

std::string g_peer;  // the peer's executable, when given
std::string g_host = KORVEL_HEADLESS_BIN;

// The read calls a process made so far; negative when not known.
long long read_calls(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long v = 0;
    while (f >> key >> v)
        if (key == "syscr:") return v;
    return -1;
}

bool traced(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("TracerPid:", 0) == 0) return std::atol(line.c_str() + 10) != 0;
    return false;
}

// `strace -c -f` attached to `pid` until stopped.
struct Trace {
    pid_t pid = -1;
    Trace(pid_t target, const std::string& out) {
        pid = ::fork();
        if (pid == 0) {
            std::string p = std::to_string(target);
            ::execlp("strace", "strace", "-c", "-f", "-o", out.c_str(), "-p", p.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 5000 && !traced(target); ++i) ::usleep(1000);  // attached
    }
    ~Trace() {
        ::kill(pid, SIGINT);
        ::waitpid(pid, nullptr, 0);
    }
};

// The peer's session report of the corpus under `home`; negative when not run.
double run_peer(const fs::path& home) {
    if (g_peer.empty()) return -1;
    std::string cmd = "HOME='" + home.string() + "' '" + g_peer + "' session --offline --json > /dev/null 2>&1";
    auto t0 = clock_type::now();
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "peer failed: %s\n", cmd.c_str());
        return -1;
    }
    return seconds_since(t0);
}

std::string beside_peer(double ours, double peer) {
    if (peer <= 0) return "";
    char buf[96];
    std::snprintf(buf, sizeof buf, "  | peer %6.3f s  (%.2fx peer)", peer, ours / peer);
    return buf;
}

// korvel-headless with its stdin and stdout on pipes.
struct Host {
    pid_t pid = -1;
    int in_fd = -1, out_fd = -1;
    std::string buf;
    // When the last answer's line had arrived whole, before the bench parsed
    // it: the client's own parse is not the host's time.
    clock_type::time_point answered_at{};

    explicit Host(const fs::path& home) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            FILE* err = std::fopen((home / "headless.stderr").c_str(), "w");
            ::dup2(::fileno(err), 2);
            ::setenv("NO_COLOR", "1", 1);
            ::execl(g_host.c_str(), g_host.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_fd = in[1];
        out_fd = out[0];
    }
    ~Host() {
        ::close(in_fd);
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        ::close(out_fd);
    }
    // Sends one request and reads lines until its answer; events are skipped.
    std::optional<ojson> request(const std::string& id, const std::string& cmd, const std::string& args) {
        std::string line = R"({"id":")" + id + R"(","cmd":")" + cmd + R"(","args":)" + args + "}\n";
        if (::write(in_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
        for (;;) {
            for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
                auto arrived = clock_type::now();
                std::string one = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                auto j = parse_json_lenient(one);
                if (j && j->is_object() && j->contains("id") && (*j)["id"] == id) {
                    answered_at = arrived;
                    return *j;
                }
            }
            char chunk[1 << 16];
            pollfd pfd{out_fd, POLLIN, 0};
            if (::poll(&pfd, 1, 120000) <= 0) return std::nullopt;
            ssize_t n = ::read(out_fd, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buf.append(chunk, static_cast<std::size_t>(n));
        }
    }
    double peak_rss_mib() const {
        std::ifstream f("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
        return -1;
    }
};

// The same import as the interface makes it, through the host's dispatcher.
void run_command(const fs::path& home, const fs::path& projects, int sessions) {
    Host host(home);
    if (!host.request("cfg", "save_provider_config_command",
                      R"({"providerId":"claude-code","config":{"enabled":true,"homeDirectory":"~/.claude",)"
                      R"("projectSelection":"ALL","selectedProjects":[],"lastScanned":null,"syncMode":"Nothing"}})")) {
        std::fprintf(stderr, "save_provider_config_command failed\n");
        return;
    }
    for (const char* pass : {"fresh database", "again (all rows exist)"}) {
        double cat_s = run_cat(projects);
        const char* trace_to = std::getenv("KORVEL_BENCH_STRACE");
        std::optional<Trace> trace;
        if (trace_to && std::string(pass).rfind("again", 0) == 0) trace.emplace(host.pid, trace_to);
        const long long reads_before = read_calls(host.pid);
        auto t0 = clock_type::now();
        auto answer = host.request(pass, "scan_historical_sessions", R"({"providerId":"claude-code"})");
        double secs = std::chrono::duration<double>(host.answered_at - t0).count();
        const long long reads = read_calls(host.pid) - reads_before;
        trace.reset();
        double peer_s = run_peer(home);
        std::size_t found = answer && (*answer)["ok"] == true ? (*answer)["value"].size() : 0;
        std::printf("scan_historical_sessions, %-22s %7.3f s  %8.0f sessions/s  | cat %6.3f s  (%.1fx cat)  found %zu/%d  "
                    "host peak RSS %.1f MiB  host reads %lld%s\n",
                    pass, secs, sessions / secs, cat_s, secs / cat_s, found, sessions, host.peak_rss_mib(), reads,
                    beside_peer(secs, peer_s).c_str());
    }
}

int one_case(int sessions, int turns, bool git) {
    std::string tmpl = (fs::temp_directory_path() / "korvel-history-bench-XXXXXX").string();
    fs::path home = mkdtemp(tmpl.data());
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);

    std::vector<std::string> cwds;
    for (int p = 0; p < 8; ++p) {
        fs::path d = home / "work" / ("proj" + std::to_string(p));
        if (git) make_project_dir(d, p, true);
        cwds.push_back(d.string());
    }

    fs::path projects = home / ".claude/projects";
    std::vector<providers::db_helpers::ObservedSession> all;
    std::uint64_t total = 0;
    std::mt19937 rng(42);
    std::int64_t session_hour = 1735725600;  // the synthetic sessions start an hour apart from here
    for (auto& s : write_synthetic_history(home, cwds, sessions, turns, rng)) {
        total += s.size;
        all.push_back({"claude-code", s.project, s.session_id, s.path, s.size, std::nullopt});
        // Last written when its session ended, as a history is: a file
        // written moments ago is not trusted to stay as read, so the passes
        // would otherwise depend on how soon after writing they run.
        session_hour += 3600;
        const timespec when[2] = {{static_cast<time_t>(session_hour), 0}, {static_cast<time_t>(session_hour), 0}};
        if (::utimensat(AT_FDCWD, s.path.c_str(), when, 0) != 0) std::fprintf(stderr, "utimensat failed\n");
    }
    double mb = static_cast<double>(total) / (1024.0 * 1024.0);
    std::printf("-- working directories: %s; history: %d files, %.1f MiB\n", git ? "git repositories" : "missing",
                sessions, mb);

    run_cat(projects);  // warm the page cache for both sides
    run_peer(home);     // and the peer's own start-up files
    {
    database::Store store;
    if (auto s = database::init_database(store); !s) {
        std::fprintf(stderr, "init_database: %s\n", s.error().c_str());
        return 1;
    }
    for (const char* pass : {"fresh database", "again (all rows exist)"}) {
        double cat_s = run_cat(projects);
        auto t0 = clock_type::now();
        auto results = providers::db_helpers::record_sessions(store, all, providers::db_helpers::read_session_file_facts);
        double secs = seconds_since(t0);
        double peer_s = run_peer(home);
        int ok = 0;
        for (auto& r : results) ok += r.ok();
        std::printf("record_sessions, %-22s %7.3f s  %8.0f sessions/s  | cat %6.3f s  (%.1fx cat)  ok %d/%d  peak RSS "
                    "%.1f MiB%s\n",
                    pass, secs, sessions / secs, cat_s, secs / cat_s, ok, sessions, peak_rss_kb() / 1024.0,
                    beside_peer(secs, peer_s).c_str());
    }
    auto rows = database::execute_sql_query(
        store, "SELECT COUNT(*) AS n, SUM(duration_ms IS NOT NULL) AS timed, COUNT(DISTINCT project_id) AS projects, "
               "SUM(git_branch IS NOT NULL) AS with_branch FROM agent_sessions",
        {});
    if (rows && !rows->empty()) std::printf("rows: %s\n", dump_compact((*rows)[0]).c_str());
    }
    // A database of its own for the host.
    fs::remove_all(home / ".config");
    run_command(home, projects, sessions);
    fs::remove_all(home);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    tune_allocator();  // as the hosts do
    int sessions = 2000, turns = 60;
    std::string which;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--sessions") sessions = std::atoi(argv[i + 1]);
        else if (a == "--turns") turns = std::atoi(argv[i + 1]);
        else if (a == "--cwd") which = argv[i + 1];
        else if (a == "--peer") g_peer = argv[i + 1];
        else if (a == "--host") g_host = argv[i + 1];
    }
    if (!which.empty()) return one_case(sessions, turns, which == "git");
    int status = 0;
    for (const char* c : {"missing", "git"}) {
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            int rc = one_case(sessions, turns, std::string(c) == "git");
            std::fflush(stdout);
            _exit(rc);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) status = 1;
    }
    return status;
}
