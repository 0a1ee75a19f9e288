// Cold start of korvel-desktop to the page's "database ready" (the start-up
// gate passes and the frame is shown) with 10,000 sessions stored, next to a
// bare GTK window with a web view loading a small page; peak RSS of the main
// and the web process, binary and embedded asset sizes. Starts its own Xvfb
// when there is no DISPLAY.
// Usage: startup_bench [runs] [another korvel-desktop, e.g. an earlier build, timed in the same runs]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "shell/assets.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

long status_kb(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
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

struct Run {
    double ready_ms = -1;
    long main_hwm_kb = -1;
    long web_hwm_kb = -1;
};

// The page's own diagnostics go to a buffered pipe of a sandboxed process,
// so readiness is read through WebDriver: the interface's root view exists
// once the start-up gate has passed.
Run one_run(const std::string& bin, int port, const fs::path& seeded_home) {
    fs::path home = fs::temp_directory_path() / ("korvel-bench-" + std::to_string(getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    fs::copy(seeded_home, home, fs::copy_options::recursive);
    // /proc/<pid>/comm holds at most 15 characters of the program's name.
    const std::string main_name = fs::path(bin).filename().string().substr(0, 15);
    pid_t driver = fork();
    if (driver == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        setenv("KORVEL_AUTOMATION", "1", 1);
        setpgid(0, 0);
        std::string p = "--port=" + std::to_string(port);
        execlp("WebKitWebDriver", "WebKitWebDriver", p.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    Run r;
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(60, 0);
    auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until && !cli.Get("/status")) usleep(20000);

    nlohmann::json caps = {{"capabilities",
                            {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", bin}, {"args", nlohmann::json::array()}}}}}}}};
    auto t0 = Clock::now();
    auto res = cli.Post("/session", caps.dump(), "application/json");
    std::string sid;
    if (res && res->status == 200) sid = nlohmann::json::parse(res->body)["value"]["sessionId"];
    if (!sid.empty()) {
        nlohmann::json probe = {{"script", "return !!document.getElementById('app-root');"},
                                {"args", nlohmann::json::array()}};
        auto deadline = t0 + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
            auto e = cli.Post("/session/" + sid + "/execute/sync", probe.dump(), "application/json");
            if (e && e->status == 200 && nlohmann::json::parse(e->body)["value"] == true) {
                r.ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                break;
            }
            usleep(5000);
        }
        for (pid_t c : descendants(driver)) {
            std::string name = comm(c);
            if (name == main_name) r.main_hwm_kb = std::max(r.main_hwm_kb, status_kb(c, "VmHWM"));
            if (name.find("WebProces") != std::string::npos)
                r.web_hwm_kb = std::max(r.web_hwm_kb, status_kb(c, "VmHWM"));
        }
        cli.Delete("/session/" + sid);
    }
    kill(-driver, SIGTERM);
    waitpid(driver, nullptr, 0);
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

}  // namespace

int main(int argc, char** argv) {
    std::string bin = KORVEL_DESKTOP_BIN;
    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    std::string other = argc > 2 ? argv[2] : "";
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
    // Alternating runs, so that drift of the machine hits both alike.
    std::vector<Run> all, bare, others;
    for (int i = 0; i < runs; ++i) {
        bare.push_back(one_run(KORVEL_BARE_WINDOW_BIN, 4700 + (getpid() + 3 * i) % 200, seeded));
        all.push_back(one_run(bin, 4700 + (getpid() + 3 * i + 1) % 200, seeded));
        if (!other.empty()) others.push_back(one_run(other, 4700 + (getpid() + 3 * i + 2) % 200, seeded));
        std::fprintf(stderr, "run %d: bare %.0f ms, korvel-desktop %.0f ms", i + 1, bare.back().ready_ms,
                     all.back().ready_ms);
        if (!other.empty()) std::fprintf(stderr, ", %s %.0f ms", other.c_str(), others.back().ready_ms);
        std::fprintf(stderr, "\n");
    }
    fs::remove_all(seeded);
    if (xvfb > 0) {
        kill(xvfb, SIGTERM);
        waitpid(xvfb, nullptr, 0);
    }

    struct Figures {
        std::vector<double> ready;  // in run order
        double median = 0;
        long main_peak = -1, web_peak = -1;
    };
    auto figures = [](const std::vector<Run>& rs) {
        Figures f;
        for (const auto& r : rs) {
            if (r.ready_ms >= 0) f.ready.push_back(r.ready_ms);
            f.main_peak = std::max(f.main_peak, r.main_hwm_kb);
            f.web_peak = std::max(f.web_peak, r.web_hwm_kb);
        }
        std::vector<double> sorted = f.ready;
        std::sort(sorted.begin(), sorted.end());
        if (!sorted.empty()) f.median = sorted[sorted.size() / 2];
        return f;
    };
    Figures full = figures(all), base = figures(bare);
    if (full.ready.empty() || base.ready.empty()) {
        std::cerr << "startup_bench: the page never became ready\n";
        return 1;
    }
    const auto& ready = full.ready;
    std::vector<double> sorted = ready;
    std::sort(sorted.begin(), sorted.end());
    long main_peak = full.main_peak, web_peak = full.web_peak;

    const auto& assets = korvel::shell::embedded_assets();
    std::size_t packed = 0, plain = 0;
    for (std::size_t i = 0; i < assets.count; ++i) {
        packed += assets.entries[i].size;
        auto body = korvel::shell::brotli_decompress(assets.entries[i].data, assets.entries[i].size);
        if (body) plain += body->size();
    }
    std::string stripped = (fs::temp_directory_path() / "korvel-desktop.stripped").string();
    std::uintmax_t stripped_size = 0;
    if (std::system(("strip -o " + stripped + " " + bin + " 2>/dev/null").c_str()) == 0) {
        stripped_size = fs::file_size(stripped);
        fs::remove(stripped);
    }

    std::printf("%-34s %14s %16s %15s %17s\n", "", "ready (median)", "main RSS (peak)", "web RSS (peak)",
                "main+web (peak)");
    std::printf("%-34s %11.0f ms %12ld KiB %11ld KiB %13ld KiB\n", "bare GTK window + web view", base.median,
                base.main_peak, base.web_peak, base.main_peak + base.web_peak);
    std::printf("%-34s %11.0f ms %12ld KiB %11ld KiB %13ld KiB\n", "korvel-desktop, 10,000 sessions", full.median,
                main_peak, web_peak, main_peak + web_peak);
    std::printf("%-34s %13.2fx %15.2fx %14.2fx %16.2fx\n", "ratio (korvel-desktop / bare)", full.median / base.median,
                double(main_peak) / double(base.main_peak), double(web_peak) / double(base.web_peak),
                double(main_peak + web_peak) / double(base.main_peak + base.web_peak));
    if (!other.empty()) {
        Figures o = figures(others);
        if (!o.ready.empty()) {
            std::printf("%-34s %11.0f ms %12ld KiB %11ld KiB %13ld KiB\n", fs::path(other).filename().c_str(), o.median,
                        o.main_peak, o.web_peak, o.main_peak + o.web_peak);
            std::printf("%-34s %13.2fx %15.2fx %14.2fx %16.2fx\n", "ratio (that one / bare)", o.median / base.median,
                        double(o.main_peak) / double(base.main_peak), double(o.web_peak) / double(base.web_peak),
                        double(o.main_peak + o.web_peak) / double(base.main_peak + base.web_peak));
        }
    }
    std::printf("startup to page ready: first %.0f ms, median %.0f ms, min %.0f ms, max %.0f ms (%zu runs)\n",
                ready.front(), sorted[sorted.size() / 2], sorted.front(), sorted.back(), ready.size());
    std::printf("binary: %ju bytes (stripped %ju bytes)\n", static_cast<std::uintmax_t>(fs::file_size(bin)),
                stripped_size);
    std::printf("embedded assets: %zu files, %zu bytes compressed, %zu bytes plain\n", assets.count, packed, plain);
    return 0;
}
