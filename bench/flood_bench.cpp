// A flood of Claude Code sessions through korvel-headless: FILES session
// files (80,000 by default), made beforehand beside the home, are copied
// with `cp -r` into the watched projects folder as 40 project folders. The
// figure is the time from the start of the copy to the last of them
// recorded in the database (polled read-only), with the copy's own time and
// the WARN lines that say changes were dropped and caught up. Run quiet,
// then beside four CPU-bound `yes > /dev/null` processes this program starts
// and kills; each figure with the load average at its end.
// Usage: flood_bench [FILES] [DIR]   (DIR: where the homes go, default /tmp)

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "headless_home.hpp"
#include "headless_host.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace korvel::bench;

namespace {

constexpr int kProjects = 40;

std::string loadavg() {
    double l[3] = {0, 0, 0};
    if (::getloadavg(l, 3) != 3) return "?";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", l[0], l[1], l[2]);
    return buf;
}

// `files` sessions below `dir`, in kProjects project folders.
void make_sessions(const fs::path& dir, const fs::path& work, int files) {
    const std::string line = "{\"type\":\"user\",\"cwd\":\"" + work.string() +
                             "\",\"timestamp\":\"2025-03-09T10:00:00.000Z\",\"message\":{\"role\":\"user\",\"content\":"
                             "\"hi\"}}\n";
    for (int i = 0; i < files; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "5d3c2a10-0000-4000-8000-%012d", i);
        const fs::path p = dir / ("-work-proj-" + std::to_string(i % kProjects)) / (std::string(id) + ".jsonl");
        if (i < kProjects) fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << line;
    }
}

struct Busy {
    std::vector<pid_t> pids;
    explicit Busy(int n) {
        for (int i = 0; i < n; ++i) {
            pid_t pid = ::fork();
            if (pid == 0) {
                FILE* devnull = std::fopen("/dev/null", "w");
                ::dup2(::fileno(devnull), 1);
                ::execlp("yes", "yes", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            pids.push_back(pid);
        }
    }
    ~Busy() {
        for (pid_t p : pids) ::kill(p, SIGKILL);
        for (pid_t p : pids) ::waitpid(p, nullptr, 0);
    }
};

struct Figure {
    double copy_ms = -1, recorded_ms = -1;
    int recorded = 0, warns = 0;
    std::string load;
};

int count_warns(const fs::path& home) {
    std::ifstream f(home / ".korvel" / "logs" / "claude-code.log");
    int n = 0;
    for (std::string l; std::getline(f, l);)
        if (l.find("File changes were dropped") != std::string::npos) ++n;
    return n;
}

Figure run_once(const char* base, const fs::path& staging, int files) {
    Figure out;
    auto dir = fresh_dir(base, "korvel-flood");
    if (!dir) return out;
    const fs::path home = *dir;
    const fs::path projects = home / ".claude" / "projects";
    fs::create_directories(projects);
    write_text(home / ".korvel" / "providers" / "claude-code.json", provider_json("~/.claude"));
    Host host(home);
    host.start(false);
    Db db(home / ".config" / "com.korvel.desktop" / "korvel.db");
    if (!wait_for([&] { return host.watchers_started({"Claude Code"}); }, 30s)) {
        std::fprintf(stderr, "the watcher did not start:\n%s\n", host.err_text().c_str());
        return out;
    }
    std::string cmd = "cp -r";
    for (int p = 0; p < kProjects; ++p) cmd += " '" + (staging / ("-work-proj-" + std::to_string(p))).string() + "'";
    cmd += " '" + projects.string() + "/'";
    const auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "cp failed\n");
        return out;
    }
    out.copy_ms = ms_since(t0);
    const std::string q = "SELECT COUNT(*) FROM agent_sessions WHERE provider = 'claude-code'";
    // Five minutes at most; polled every 50 ms.
    while (ms_since(t0) < 300000) {
        out.recorded = db.count(q);
        if (out.recorded >= files) {
            out.recorded_ms = ms_since(t0);
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    out.load = loadavg();
    out.warns = count_warns(home);
    host.close_and_wait();
    std::error_code ec;
    fs::remove_all(home, ec);
    return out;
}

void print(const char* label, const Figure& f, int files) {
    if (f.recorded_ms < 0)
        std::printf("%-28s %d of %d recorded after 300 s (copy %.0f ms), load %s\n", label, f.recorded, files, f.copy_ms,
                    f.load.c_str());
    else
        std::printf("%-28s copy %7.0f ms, last recorded %7.0f ms, %d WARN, load %s\n", label, f.copy_ms,
                    f.recorded_ms, f.warns, f.load.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 80000;
    const char* base = argc > 2 ? argv[2] : nullptr;
    if (files < kProjects) {
        std::fprintf(stderr, "FILES must be at least %d\n", kProjects);
        return 2;
    }
    auto staging = fresh_dir(base, "korvel-flood-staging");
    if (!staging) return 1;
    const fs::path work = *staging / "work" / "proj";
    fs::create_directories(work);
    make_sessions(*staging, work, files);

    std::printf("flood_bench: %d Claude Code sessions copied in with cp -r (%d project folders)\n", files, kProjects);
    std::printf("command: %s %d%s%s\n", argv[0], files, base ? " " : "", base ? base : "");
    print("quiet", run_once(base, *staging, files), files);
    {
        Busy busy(4);
        std::this_thread::sleep_for(2s);  // the load settles in
        print("beside 4 x yes > /dev/null", run_once(base, *staging, files), files);
    }
    std::error_code ec;
    fs::remove_all(*staging, ec);
    return 0;
}
