// Cold start of korvel-desktop with 10,000 sessions stored, next to a bare
// GTK window with a web view loading a small page, in interleaved rounds,
// without a driver: each program is started directly and its page posts two
// marks the shell times (src/shell/bench_marks.hpp): "ready", the interface's
// root view is in the document, and "frame", the first screen is painted.
// Times run from just before the program is started, so they include its
// loading and linking. Memory (resident and proportional set of the main and
// the web process) is read at the frame mark. The loading screen's splash
// runs on a timer of its own beside this and holds neither mark back.
// Starts its own Xvfb when there is no DISPLAY.
// Usage: startup_bench [--busy] [--rounds N] [another korvel-desktop, timed in the same rounds]
//   --busy: four CPU-bound processes run beside the rounds

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/assets.hpp"

namespace fs = std::filesystem;

namespace {

long long monotonic_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// A "Key:   N kB" field of a /proc file, or -1.
long proc_kb(const std::string& file, const std::string& key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

std::string comm(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string s;
    std::getline(in, s);
    return s;
}

pid_t parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(in, s);
    auto close = s.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(s.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    return ppid;
}

std::vector<pid_t> descendants(pid_t root) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        pid_t p = std::atoi(e.path().filename().c_str());
        if (p <= 0) continue;
        for (pid_t q = parent_of(p); q > 1; q = parent_of(q))
            if (q == root) {
                out.push_back(p);
                break;
            }
    }
    return out;
}

struct Memory {
    long rss_kb = 0, pss_kb = 0;
};

Memory memory_of(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid);
    return {proc_kb(dir + "/status", "VmRSS"), proc_kb(dir + "/smaps_rollup", "Pss")};
}

struct Run {
    double ready_ms = -1, frame_ms = -1;
    Memory main, web;
    bool ok() const { return ready_ms >= 0 && frame_ms >= 0 && main.rss_kb > 0 && web.rss_kb > 0; }
};

// One start of `bin` in a copy of the seeded home, until its frame mark.
// The caches (GStreamer's plugin registry, WebKit's, fontconfig's) are kept
// in `cache` from run to run, as a user's are: rebuilt each time, they cost
// seconds, the same to both programs, and hid their ratio.
Run one_run(const std::string& bin, const fs::path& seeded_home, const fs::path& cache) {
    fs::path home = fs::temp_directory_path() / ("korvel-bench-" + std::to_string(getpid()));
    fs::remove_all(home);
    fs::copy(seeded_home, home, fs::copy_options::recursive);
    Run r;
    int marks[2];
    if (pipe(marks) != 0) return r;
    fcntl(marks[0], F_SETFD, FD_CLOEXEC);
    long long t0 = monotonic_ns();
    pid_t child = fork();
    if (child == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        setpgid(0, 0);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        setenv("KORVEL_AUTOMATION", "1", 1);
        // korvel-desktop sets this for itself; the bare window renders the same way.
        setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
        setenv("KORVEL_BENCH_MARK_FD", std::to_string(marks[1]).c_str(), 1);
        execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(marks[1]);
    std::string got;
    const long long deadline = t0 + 60'000'000'000LL;
    while (r.frame_ms < 0 && monotonic_ns() < deadline) {
        pollfd p{marks[0], POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        char buf[256];
        ssize_t n = read(marks[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        for (auto nl = got.find('\n'); nl != std::string::npos; nl = got.find('\n')) {
            std::istringstream line(got.substr(0, nl));
            got.erase(0, nl + 1);
            std::string name;
            long long at = 0;
            if (!(line >> name >> at)) continue;
            double ms = double(at - t0) / 1e6;
            if (name == "ready" && r.ready_ms < 0) r.ready_ms = ms;
            if (name == "frame" && r.frame_ms < 0) r.frame_ms = ms;
        }
    }
    if (r.frame_ms >= 0) {
        r.main = memory_of(child);
        for (pid_t c : descendants(child))
            if (comm(c).find("WebProces") != std::string::npos) {
                Memory m = memory_of(c);
                r.web.rss_kb += m.rss_kb;
                r.web.pss_kb += m.pss_kb;
            }
    }
    // The helpers WebKit started end with their window; the next round
    // starts once they have.
    std::vector<pid_t> helpers = descendants(child);
    kill(-child, SIGTERM);
    waitpid(child, nullptr, 0);
    close(marks[0]);
    for (int i = 0; i < 500; ++i) {
        bool alive = std::any_of(helpers.begin(), helpers.end(), [](pid_t h) { return kill(h, 0) == 0; });
        if (!alive) break;
        usleep(10000);
    }
    for (pid_t h : helpers) kill(h, SIGKILL);
    fs::remove_all(home);
    return r;
}

// A home whose database holds `count` finished sessions of two providers,
// written through the headless host's SQL command.
bool seed_home(const fs::path& home, int count) {
    fs::remove_all(home);
    fs::create_directories(home);
    std::string sql =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
        ") INSERT INTO agent_sessions (id, provider, project_name, session_id, file_name, file_path, file_size, "
        "session_start_time, session_end_time, duration_ms, created_at, uploaded_at) "
        "SELECT printf('row-%06d', i), CASE i % 2 WHEN 0 THEN 'claude-code' ELSE 'codex' END, "
        "printf('project-%d', i % 40), printf('session-%06d', i), printf('session-%06d.jsonl', i), "
        "printf('/tmp/none/session-%06d.jsonl', i), 4096 + i, 1700000000000 + i * 60000, "
        "1700000000000 + i * 60000 + 1800000, 1800000, 1700000000000, 1700000000000 FROM n";
    nlohmann::json req = {{"id", 1}, {"cmd", "execute_sql"}, {"args", {{"sql", sql}, {"params", nlohmann::json::array()}}}};
    std::string line = req.dump() + "\n";
    std::string cmd = "HOME='" + home.string() + "' XDG_CONFIG_HOME='" + (home / ".config").string() + "' " +
                      KORVEL_HEADLESS_BIN + " >/dev/null 2>&1";
    FILE* p = popen(cmd.c_str(), "w");
    if (!p) return false;
    std::fwrite(line.data(), 1, line.size(), p);
    return pclose(p) == 0 && fs::exists(home / ".config" / "com.korvel.desktop" / "korvel.db");
}

pid_t start_xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string fd = std::to_string(fds[1]);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char num[32] = {0};
    ssize_t n = read(fds[0], num, sizeof num - 1);
    close(fds[0]);
    if (n <= 0) return -1;
    std::string display = ":" + std::string(num, num + std::strlen(num) - (num[std::strlen(num) - 1] == '\n'));
    setenv("DISPLAY", display.c_str(), 1);
    return pid;
}

// Processes that only spin, until killed.
std::vector<pid_t> start_spinners(int count) {
    std::vector<pid_t> out;
    for (int i = 0; i < count; ++i) {
        pid_t p = fork();
        if (p == 0) {
            volatile unsigned long x = 0;
            for (;;) x = x + 1;
        }
        if (p > 0) out.push_back(p);
    }
    return out;
}

double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Figures {
    std::vector<double> ready, frame, main_rss, web_rss, main_pss, web_pss, sum_rss, sum_pss;
    int failed = 0;
    void add(const Run& r) {
        if (!r.ok()) {
            ++failed;
            return;
        }
        ready.push_back(r.ready_ms);
        frame.push_back(r.frame_ms);
        main_rss.push_back(double(r.main.rss_kb));
        web_rss.push_back(double(r.web.rss_kb));
        main_pss.push_back(double(r.main.pss_kb));
        web_pss.push_back(double(r.web.pss_kb));
        sum_rss.push_back(double(r.main.rss_kb + r.web.rss_kb));
        sum_pss.push_back(double(r.main.pss_kb + r.web.pss_kb));
    }
};

// How many rounds a ratio of per-round figures stays at or below `limit`.
int rounds_within(const std::vector<double>& a, const std::vector<double>& b, double limit) {
    int n = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] <= limit * b[i]) ++n;
    return n;
}

void print_row(const char* label, const Figures& f) {
    std::printf("%-32s %8.0f ms %8.0f ms %9.0f KiB %9.0f KiB %9.0f KiB %9.0f KiB\n", label, median(f.ready),
                median(f.frame), median(f.main_rss), median(f.web_rss), median(f.sum_rss), median(f.sum_pss));
}

void print_ratio(const char* label, const Figures& f, const Figures& base) {
    auto q = [](const std::vector<double>& a, const std::vector<double>& b) { return median(a) / median(b); };
    std::printf("%-32s %10.2fx %10.2fx %12.2fx %12.2fx %12.2fx %12.2fx\n", label, q(f.ready, base.ready),
                q(f.frame, base.frame), q(f.main_rss, base.main_rss), q(f.web_rss, base.web_rss),
                q(f.sum_rss, base.sum_rss), q(f.sum_pss, base.sum_pss));
}

// The script files the page shell loads before anything draws: its module
// script, the chunks it preloads, and those its start script preloads for
// the window's opening address "/".
std::vector<std::string> first_screen_scripts(const std::string& html) {
    std::vector<std::string> out;
    static const std::regex tag(R"re(<(?:script type="module"[^>]*src|link rel="modulepreload"[^>]*href)="([^"]+)")re");
    for (std::sregex_iterator it(html.begin(), html.end(), tag), end; it != end; ++it) out.push_back((*it)[1]);
    auto at = html.find("var t=");
    auto stop = html.find(",p=location", at);
    if (at != std::string::npos && stop != std::string::npos) {
        auto table = nlohmann::json::parse(html.substr(at + 6, stop - at - 6), nullptr, false);
        if (table.is_array())
            for (const auto& row : table)
                if (row.is_array() && row.size() == 3 && row[0] == "/" && row[2].is_array())
                    for (const auto& f : row[2])
                        if (f.is_string()) out.push_back(f.get<std::string>());
    }
    return out;
}

void print_sizes(const std::string& bin) {
    const auto& assets = korvel::shell::embedded_assets();
    std::size_t packed = 0, plain = 0, js = 0, first_js = 0, css = 0;
    std::vector<std::string> first;
    if (const auto* page = assets.find("/index.html"))
        if (auto html = korvel::shell::brotli_decompress(page->data, page->size)) first = first_screen_scripts(*html);
    for (std::size_t i = 0; i < assets.count; ++i) {
        const auto& a = assets.entries[i];
        packed += a.size;
        auto body = korvel::shell::brotli_decompress(a.data, a.size);
        if (!body) continue;
        plain += body->size();
        std::string path = a.path;
        if (path.size() > 3 && path.compare(path.size() - 3, 3, ".js") == 0) {
            js += body->size();
            if (std::find(first.begin(), first.end(), path) != first.end()) first_js += body->size();
        }
        if (path.size() > 4 && path.compare(path.size() - 4, 4, ".css") == 0) css += body->size();
    }
    std::string stripped = (fs::temp_directory_path() / "korvel-desktop.stripped").string();
    std::uintmax_t stripped_size = 0;
    if (std::system(("strip -o " + stripped + " " + bin + " 2>/dev/null").c_str()) == 0) {
        stripped_size = fs::file_size(stripped);
        fs::remove(stripped);
    }
    std::printf("binary: %ju bytes (stripped %ju bytes)\n", static_cast<std::uintmax_t>(fs::file_size(bin)),
                stripped_size);
    std::printf("embedded assets: %zu files, %zu bytes compressed, %zu bytes plain\n", assets.count, packed, plain);
    std::printf("script: %.0f KB in all, %.0f KB loaded for the first screen (%zu files); style sheets %.0f KB; "
                "script and style sheets %.1f KB\n",
                js / 1000.0, first_js / 1000.0, first.size(), css / 1000.0, (js + css) / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
    std::string bin = KORVEL_DESKTOP_BIN;
    int rounds = 15;
    bool busy = false;
    std::string other;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--busy") == 0)
            busy = true;
        else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else
            other = argv[i];
    }
    pid_t xvfb = -1;
    if (!std::getenv("DISPLAY")) {
        xvfb = start_xvfb();
        if (xvfb < 0) {
            std::cerr << "startup_bench: cannot start Xvfb\n";
            return 1;
        }
    }
    constexpr int kSessions = 10000;
    fs::path seeded = fs::temp_directory_path() / ("korvel-bench-seed-" + std::to_string(getpid()));
    if (!seed_home(seeded, kSessions)) {
        std::cerr << "startup_bench: cannot store the sessions\n";
        return 1;
    }
    fs::path cache = fs::temp_directory_path() / ("korvel-bench-cache-" + std::to_string(getpid()));
    fs::create_directories(cache);
    // A first start of each, not counted, so that every counted round finds
    // the files in the page cache and the caches filled alike.
    one_run(KORVEL_BARE_WINDOW_BIN, seeded, cache);
    one_run(bin, seeded, cache);
    if (!other.empty()) one_run(other, seeded, cache);
    std::vector<pid_t> spinners = busy ? start_spinners(4) : std::vector<pid_t>{};
    Figures bare, full, others;
    for (int i = 0; i < rounds; ++i) {
        // Which goes first alternates, so that drift of the machine hits both alike.
        Run b, k;
        if (i % 2 == 0) {
            b = one_run(KORVEL_BARE_WINDOW_BIN, seeded, cache);
            k = one_run(bin, seeded, cache);
        } else {
            k = one_run(bin, seeded, cache);
            b = one_run(KORVEL_BARE_WINDOW_BIN, seeded, cache);
        }
        bare.add(b);
        full.add(k);
        std::fprintf(stderr, "round %d: bare %.0f/%.0f ms, korvel-desktop %.0f/%.0f ms (ready/frame)", i + 1, b.ready_ms,
                     b.frame_ms, k.ready_ms, k.frame_ms);
        if (!other.empty()) {
            Run o = one_run(other, seeded, cache);
            others.add(o);
            std::fprintf(stderr, ", %s %.0f/%.0f ms", other.c_str(), o.ready_ms, o.frame_ms);
        }
        std::fprintf(stderr, "\n");
    }
    for (pid_t s : spinners) kill(s, SIGKILL);
    for (pid_t s : spinners) waitpid(s, nullptr, 0);
    fs::remove_all(seeded);
    fs::remove_all(cache);
    if (xvfb > 0) {
        kill(xvfb, SIGTERM);
        waitpid(xvfb, nullptr, 0);
    }
    if (full.ready.empty() || bare.ready.empty()) {
        std::cerr << "startup_bench: no round gave both marks\n";
        return 1;
    }

    std::printf("start-up without a driver, median of %d interleaved rounds%s; memory at the frame mark\n", rounds,
                busy ? ", four CPU-bound processes beside" : ", quiet");
    std::printf("%-32s %11s %11s %13s %13s %13s %13s\n", "", "ready", "frame", "main RSS", "web RSS", "main+web RSS",
                "main+web PSS");
    print_row("bare GTK window + web view", bare);
    print_row("korvel-desktop, 10,000 sessions", full);
    print_ratio("ratio (korvel-desktop / bare)", full, bare);
    if (!others.ready.empty()) {
        print_row(fs::path(other).filename().c_str(), others);
        print_ratio("ratio (that one / bare)", others, bare);
    }
    // Rounds are paired only where both gave their marks.
    if (full.failed == 0 && bare.failed == 0)
        std::printf("rounds at most 1.3x the bare window's: ready %d of %d, frame %d of %d\n",
                    rounds_within(full.ready, bare.ready, 1.3), rounds, rounds_within(full.frame, bare.frame, 1.3),
                    rounds);
    std::printf("range: korvel-desktop ready %.0f-%.0f ms, frame %.0f-%.0f ms; bare ready %.0f-%.0f ms, frame %.0f-%.0f ms\n",
                *std::min_element(full.ready.begin(), full.ready.end()),
                *std::max_element(full.ready.begin(), full.ready.end()),
                *std::min_element(full.frame.begin(), full.frame.end()),
                *std::max_element(full.frame.begin(), full.frame.end()),
                *std::min_element(bare.ready.begin(), bare.ready.end()),
                *std::max_element(bare.ready.begin(), bare.ready.end()),
                *std::min_element(bare.frame.begin(), bare.frame.end()),
                *std::max_element(bare.frame.begin(), bare.frame.end()));
    if (full.failed || bare.failed)
        std::printf("rounds without both marks: korvel-desktop %d, bare %d\n", full.failed, bare.failed);
    print_sizes(bin);
    return 0;
}
