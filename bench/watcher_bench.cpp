// Watcher figures through korvel-headless:
//   - latency from a line appended to a session file to the updated row in
//     the database (Claude Code over inotify, Codex over polling);
//   - a burst of new Claude Code sessions, counted 10 s later, with the
//     "lagged" lines of the event handlers;
//   - CPU used by an idle process with both watchers running.
// Usage: watcher_bench [claude_appends=200] [codex_appends=200] [burst_files=2000]

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "headless_home.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using namespace korvel::bench;

namespace {

// Runs the host as a child process in the given home. Nothing is written to its standard input and
// its standard output is thrown away; what the benchmark learns from it comes from its stderr
// file, its /proc entry and the database it writes.
struct Process {
    pid_t pid = -1;
    int in_fd = -1;
    fs::path err_file;

    // Keeps the write end of the pipe open in in_fd for as long as the object lives, so the
    // child's standard input stays open and idle rather than at end of file.
    void start(const fs::path& home) {
        int in[2];
        if (::pipe(in) != 0) std::abort();
        // Set before the fork, so the child that writes the file and the parent that later
        // searches it use the same path.
        err_file = home / "headless.stderr";
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::close(in[1]);
            FILE* devnull = std::fopen("/dev/null", "w");
            ::dup2(::fileno(devnull), 1);
            FILE* err = std::fopen(err_file.c_str(), "w");
            ::dup2(::fileno(err), 2);
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
            ::setenv("NO_COLOR", "1", 1);
            ::execl(KORVEL_HEADLESS_BIN, KORVEL_HEADLESS_BIN, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        in_fd = in[1];
    }
    // Closing the pipe ends the child's input, then SIGTERM asks it to stop. The wait has no time
    // limit and reaps the child, so it does not linger as a zombie.
    ~Process() {
        if (pid > 0) {
            ::close(in_fd);
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    double cpu_seconds() const {
        std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
        std::string s((std::istreambuf_iterator<char>(f)), {});
        // The command name sits in parentheses and may itself hold spaces or a ")", so splitting
        // starts after the last one.
        auto rp = s.rfind(')');
        std::vector<std::string> fields;
        std::string cur;
        // Skipping ") " makes field 3 of the line index 0 here, which puts field 14 at index 11
        // and field 15 at index 12.
        for (std::size_t i = rp + 2; i < s.size(); ++i) {
            if (s[i] == ' ') {
                fields.push_back(cur);
                cur.clear();
            } else {
                cur += s[i];
            }
        }
        // utime and stime are fields 14 and 15 of the whole line.
        long ticks = std::stol(fields.at(11)) + std::stol(fields.at(12));
        return double(ticks) / double(::sysconf(_SC_CLK_TCK));
    }
    // Reads the whole file again on each call and counts matching lines, not matches: a line
    // holding the needle twice adds one. A file that can't be opened gives 0.
    std::size_t count_in_stderr(const std::string& needle) const {
        std::ifstream f(err_file);
        std::string line;
        std::size_t n = 0;
        while (std::getline(f, line))
            if (line.find(needle) != std::string::npos) ++n;
        return n;
    }
};

// A read-only view of the host's database that connects on first use, so it can be built before
// the host has created the file. The connection is then kept until destruction.
class Db {
public:
    explicit Db(const fs::path& file) : file_(file) {}
    ~Db() {
        if (db_) sqlite3_close(db_);
    }
    bool open() {
        if (db_) return true;
        if (!fs::exists(file_)) return false;
        if (sqlite3_open_v2(file_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            // SQLite usually hands back a handle even when opening fails. It is closed and cleared
            // so that the next call tries again.
            sqlite3_close(db_);
            db_ = nullptr;
            return false;
        }
        // Waits up to 2 s for a lock held by the writing host; without it a query that meets the
        // lock would fail at once and read as -1.
        sqlite3_busy_timeout(db_, 2000);
        return true;
    }
    // Returns the first column of the first row, or -1 when there is no database yet, the
    // statement fails, no row matches or the value is NULL. Pollers can therefore treat -1 as "not
    // there yet". A non-empty arg is bound to the first placeholder.
    long long scalar(const std::string& sql, const std::string& arg = {}) {
        if (!open()) return -1;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return -1;
        if (!arg.empty()) sqlite3_bind_text(st, 1, arg.c_str(), -1, SQLITE_TRANSIENT);
        long long v = -1;
        if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) v = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return v;
    }
    long long size_of(const std::string& session) {
        return scalar("SELECT file_size FROM agent_sessions WHERE session_id = ?", session);
    }

private:
    fs::path file_;
    sqlite3* db_ = nullptr;
};

// Takes the samples by value because it sorts them.
void report(const std::string& what, std::vector<double> ms) {
    if (ms.empty()) {
        std::printf("%s: no samples\n", what.c_str());
        return;
    }
    std::sort(ms.begin(), ms.end());
    // Nearest rank, rounded: with 200 samples p99 gives 0.99 * 199 + 0.5 = 197.51, so index 197.
    auto pct = [&](double p) { return ms[std::min(ms.size() - 1, std::size_t(p * double(ms.size() - 1) + 0.5))]; };
    std::printf("%s: n=%zu p50=%.1f ms p99=%.1f ms max=%.1f ms\n", what.c_str(), ms.size(), pct(0.50), pct(0.99),
                ms.back());
}

std::string line(const std::string& cwd, int i) {
    return "{\"type\":\"user\",\"cwd\":\"" + cwd + "\",\"timestamp\":\"2025-03-09T10:00:" + (i % 60 < 10 ? "0" : "") +
           std::to_string(i % 60) + ".000Z\",\"message\":{\"role\":\"user\",\"content\":\"line " + std::to_string(i) +
           "\"}}\n";
}

}  // namespace

int main(int argc, char** argv) {
    int claude_n = argc > 1 ? std::atoi(argv[1]) : 200;
    int codex_n = argc > 2 ? std::atoi(argv[2]) : 200;
    int burst_n = argc > 3 ? std::atoi(argv[3]) : 2000;

    // mkdtemp writes the final name into this buffer, so it must be a writable array.
    char tmpl[] = "/tmp/korvel-watch-bench-XXXXXX";
    fs::path home = ::mkdtemp(tmpl);
    fs::path work = home / "work" / "proj";
    fs::create_directories(work);
    fs::path projects = home / ".claude" / "projects";
    fs::path day = home / ".codex" / "sessions" / "2025" / "03" / "09";
    fs::create_directories(day);
    write_text(home / ".codex" / "config.toml", "[projects.\"" + work.string() + "\"]\n");
    for (int p = 0; p < 20; ++p) fs::create_directories(projects / ("p" + std::to_string(p)));
    // Some history for the poller to keep an eye on.
    for (int i = 0; i < 200; ++i) {
        std::string body;
        for (int k = 0; k < 200; ++k) body += line(work.string(), k);
        write_text(day / ("old-" + std::to_string(i) + ".jsonl"), body);
    }
    write_text(home / ".korvel" / "providers" / "claude-code.json", provider_json("~/.claude"));
    write_text(home / ".korvel" / "providers" / "codex.json", provider_json("~/.codex"));

    Process proc;
    proc.start(home);
    Db db(home / ".config" / "com.korvel.desktop" / "korvel.db");
    if (!wait_for([&] { return proc.count_in_stderr("Codex watcher started automatically") > 0; }, 30s)) {
        std::fprintf(stderr, "watchers did not start\n");
        return 1;
    }

    // Idle first, while nothing has changed yet.
    {
        std::this_thread::sleep_for(2s);
        double before = proc.cpu_seconds();
        std::this_thread::sleep_for(10s);
        // The difference of two readings leaves out the CPU spent on startup. Over 10 s, used * 10
        // is the percentage: 0.05 s is 0.5%.
        double used = proc.cpu_seconds() - before;
        std::printf("idle: %.3f s CPU over 10 s (%.2f%%), 200 Codex history files of %ju bytes each\n", used,
                    used * 10.0, static_cast<std::uintmax_t>(fs::file_size(day / "old-0.jsonl")));
    }

    // Claude Code latency.
    {
        fs::path file = projects / "p0" / "latency-claude.jsonl";
        std::vector<double> ms;
        for (int i = 0; i < claude_n; ++i) {
            auto t0 = Clock::now();
            write_text(file, line(work.string(), i), true);
            // The file grows with each append, so a row with exactly this size must have taken in
            // the latest line.
            auto size = static_cast<long long>(fs::file_size(file));
            if (!wait_for([&] { return db.size_of("latency-claude") == size; }, 20s)) {
                std::printf("claude append %d: row not updated within 20 s\n", i);
                continue;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        report("claude-code append -> row (inotify)", ms);
    }

    // Codex latency: four files appended at random moments within the poll
    // interval, so the samples spread over the whole interval.
    {
        // One vector per thread, sized before the threads start, so each thread appends only to
        // its own and needs no lock.
        std::vector<std::vector<double>> per(4);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                // Fixed seeds, so the sequence of delays repeats from run to run.
                std::mt19937 rng(t + 1);
                std::string id = "00000000-0000-4000-8000-00000000000" + std::to_string(t);
                fs::path file = day / ("rollout-2025-03-09T10-00-00-" + id + ".jsonl");
                write_text(file, "{\"timestamp\":\"2025-03-09T10:00:00.000Z\",\"type\":\"session_meta\",\"payload\":"
                                 "{\"id\":\"" + id + "\",\"cwd\":\"" + work.string() + "\"}}\n");
                // Waits for the session's first row, so that the samples time appends and not the
                // discovery of a new file.
                wait_for([&] { return db.size_of(id) == static_cast<long long>(fs::file_size(file)); }, 20s);
                // The threads share the appends by stride: with codex_n = 10, thread 0 takes 0, 4
                // and 8, and thread 3 takes 3 and 7.
                for (int i = t; i < codex_n; i += 4) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 2000));
                    auto t0 = Clock::now();
                    write_text(file, line(work.string(), i), true);
                    auto size = static_cast<long long>(fs::file_size(file));
                    Db own(home / ".config" / "com.korvel.desktop" / "korvel.db");
                    // A timeout drops the sample without a message; it shows only as a smaller n
                    // in the report.
                    if (!wait_for([&] { return own.size_of(id) == size; }, 20s)) continue;
                    per[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                }
            });
        }
        for (auto& th : threads) th.join();
        std::vector<double> all;
        for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
        report("codex append -> row (2 s polling)", all);
    }

    // Burst of new Claude Code sessions.
    {
        // Rows already there, such as the latency session's, are subtracted from later counts.
        long long before = db.scalar("SELECT COUNT(*) FROM agent_sessions WHERE provider = 'claude-code'");
        auto t0 = Clock::now();
        for (int i = 0; i < burst_n; ++i)
            write_text(projects / ("p" + std::to_string(i % 20)) / ("burst-" + std::to_string(i) + ".jsonl"),
                       line(work.string(), i));
        double write_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        // Polled from the start, so that a burst recorded within 10 s shows its own time.
        auto count = [&] { return db.scalar("SELECT COUNT(*) FROM agent_sessions WHERE provider = 'claude-code'") - before; };
        long long after = -1;
        double all_in_s = -1;
        // Collects two figures: the count at the first look after 10 s, and the time until the
        // count equals burst_n. The second stays -1 if that doesn't happen within about 120 s.
        for (;;) {
            double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
            long long n = count();
            if (after < 0 && elapsed >= 10.0) after = n;
            if (n == burst_n) {
                all_in_s = elapsed;
                break;
            }
            if (elapsed > 120.0) break;
            std::this_thread::sleep_for(2ms);
        }
        // The loop ended before 10 s had passed because the whole burst was recorded, so the count
        // is taken now.
        if (after < 0) after = count();
        after += before;
        std::printf("burst: %d files in 20 projects written in %.0f ms; %lld recorded 10 s later; all recorded after %.1f s; "
                    "lagged lines: %zu; overflow lines: %zu\n",
                    burst_n, write_ms, after - before, all_in_s, proc.count_in_stderr("lagged"),
                    proc.count_in_stderr("overflowed"));
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    return 0;
}
