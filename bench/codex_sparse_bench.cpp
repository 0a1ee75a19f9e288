// Codex's next session beside a 2 GiB sparse rollout file, through
// korvel-headless with the Codex watcher running. Two hosts, six rounds each:
//   - floor: a small new Codex session per round, nothing else;
//   - loaded: a 2 GiB sparse rollout (a first line, a hole, a last line)
//     written in round one and grown by one timestamped line at its end in
//     every later round, and at the same moment the same small session.
// Prints the delay from writing the small session until it is in the
// database (Codex is polled every 2 s, so both spread over the interval),
// how long the big file's change took to be recorded, the host's peak
// resident memory and the lines the big file left in the Codex log.
// Usage: codex_sparse_bench [DIR]   (DIR: where the homes go, default /tmp;
//                                     sparse: a few kilobytes of disk)

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "headless_home.hpp"
#include "headless_host.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using namespace korvel::bench;

namespace {

std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

std::string codex_line(const std::string& id, const std::string& cwd, int sec) {
    return "{\"timestamp\":\"2025-03-09T11:00:" + two(sec) + ".000Z\",\"type\":\"session_meta\",\"payload\":{\"id\":\"" +
           id + "\",\"timestamp\":\"2025-03-09T11:00:" + two(sec) + ".000Z\",\"cwd\":\"" + cwd + "\"}}\n";
}

std::string event_line(int sec) {
    return "{\"timestamp\":\"2025-03-09T11:00:" + two(sec) +
           ".000Z\",\"type\":\"event_msg\",\"payload\":{\"type\":\"agent_message\",\"message\":\"ok\"}}\n";
}

constexpr off_t kBigSize = off_t(2) << 30;
const std::string kBigId = "0199b16f-11e5-7000-8000-000000000001";

// Round 0: a first line, a hole up to 2 GiB and a last line. Later rounds:
// one more line after the last. Returns the time its last line says.
int write_big(const fs::path& file, const std::string& cwd, int round) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
    const int sec = 10 + round;
    // A line feed ends the hole: a line run into NUL bytes is not read.
    const std::string last = (round == 0 ? "\n" : "") + event_line(sec);
    bool ok = true;
    if (round == 0) {
        const std::string first = codex_line(kBigId, cwd, 1);
        ok = ::pwrite(fd, first.data(), first.size(), 0) >= 0 &&
             ::pwrite(fd, last.data(), last.size(), kBigSize - static_cast<off_t>(last.size())) >= 0;
    } else {
        struct stat st;
        ok = ::fstat(fd, &st) == 0 && ::pwrite(fd, last.data(), last.size(), st.st_size) >= 0;
    }
    if (!ok) std::perror("sparse file");
    ::close(fd);
    return sec;
}

struct Run {
    std::vector<double> small_ms, big_ms;
    long peak_rss_kb = 0;
    int big_log_lines = 0, warn_error_lines = 0;
};

Run run_host(const fs::path& root, const std::string& name, bool loaded, int rounds) {
    Run r;
    const fs::path home = root / name, work = home / "work" / "proj";
    const fs::path day = home / ".codex" / "sessions" / "2025" / "03" / "09";
    fs::create_directories(work);
    fs::create_directories(day);
    write_text(home / ".korvel" / "providers" / "codex.json", provider_json("~/.codex"));
    // The watcher starts for a known project.
    write_text(home / ".codex" / "config.toml", "[projects.\"" + work.string() + "\"]\n");
    Host host(home);
    host.start(false);
    Db db(home / ".config" / "com.korvel.desktop" / "korvel.db");
    if (!wait_for([&] { return host.err_text().find("Codex watcher started automatically") != std::string::npos; }, 60s)) {
        std::fprintf(stderr, "%s: the Codex watcher did not start\n%s\n", name.c_str(), host.err_text().c_str());
        std::exit(1);
    }
    const fs::path big = day / ("rollout-2025-03-09T10-00-00-" + kBigId + ".jsonl");
    for (int round = 0; round < rounds; ++round) {
        // Each round starts at another point of the 2 s poll.
        std::this_thread::sleep_for(std::chrono::milliseconds(2000 * round / rounds));
        std::optional<int> big_sec;
        auto big_t0 = Clock::now();
        if (loaded) big_sec = write_big(big, work.string(), round);
        auto t0 = Clock::now();
        const std::string id = "0199a1b2-c3d4-7e5f-8a9b-0000000" + std::string(loaded ? "b" : "a") + two(round) + "00";
        write_text(day / ("rollout-2025-03-09T11-00-00-" + id + ".jsonl"), codex_line(id, work.string(), 0) + event_line(5));
        bool small_done = false, big_done = !loaded;
        const std::string big_end = big_sec ? "2025-03-09T11:00:" + two(*big_sec) : "";
        wait_for(
            [&] {
                if (!small_done && db.value("SELECT 1 FROM agent_sessions WHERE session_id = ?", id)) {
                    small_done = true;
                    r.small_ms.push_back(ms_since(t0));
                }
                if (!big_done && ms_since(big_t0) < 20000) {
                    // Stored as milliseconds since the epoch.
                    auto end = db.value("SELECT strftime('%Y-%m-%dT%H:%M:%S', session_end_time / 1000.0, 'unixepoch') "
                                        "FROM agent_sessions WHERE session_id = ?",
                                        kBigId);
                    if (end && *end == big_end) {
                        big_done = true;
                        r.big_ms.push_back(ms_since(big_t0));
                    }
                }
                return small_done && big_done;
            },
            20s);
        if (!big_done) std::printf("  %s: round %d, the big file's change not recorded in 20 s\n", name.c_str(), round);
    }
    host.close_and_wait();
    r.peak_rss_kb = host.max_rss_kb;
    std::ifstream f(home / ".korvel" / "logs" / "codex.log");
    std::string line;
    while (std::getline(f, line)) {
        if (line.find(kBigId) != std::string::npos) ++r.big_log_lines;
        if (line.find("\"WARN\"") != std::string::npos || line.find("\"ERROR\"") != std::string::npos) {
            ++r.warn_error_lines;
            std::printf("  %s: %s\n", name.c_str(), line.c_str());
        }
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    auto made = fresh_dir(argc > 1 ? argv[1] : nullptr, "korvel-codex-sparse");
    if (!made) return 1;
    const fs::path root = *made;
    const int rounds = 6;
    Run floor = run_host(root, "floor", false, rounds);
    Run loaded = run_host(root, "loaded", true, rounds);

    std::printf("Codex, delay until recorded, ms (median / max of %d rounds)\n", rounds);
    std::printf("%-30s %16s %16s\n", "", "floor", "2 GiB sparse");
    std::printf("%-30s %16s %16s\n", "next small session", spread(floor.small_ms, rounds).c_str(),
                spread(loaded.small_ms, rounds).c_str());
    std::printf("%-30s %16s %16s\n", "the big file's change", "", spread(loaded.big_ms, rounds).c_str());
    std::printf("%-30s %16.1f %16.1f\n", "peak RSS, MiB", floor.peak_rss_kb / 1024.0, loaded.peak_rss_kb / 1024.0);
    std::printf("%-30s %16d %16d\n", "codex log: lines of big file", floor.big_log_lines, loaded.big_log_lines);
    std::printf("%-30s %16d %16d\n", "codex log: WARN/ERROR lines", floor.warn_error_lines, loaded.warn_error_lines);
    std::error_code ec;
    if (std::getenv("KEEP")) std::printf("kept %s\n", root.c_str()); else fs::remove_all(root, ec);
    return 0;
}
