#pragma once
// A korvel-headless process in a home of the bench's own, and a read-only
// look at its database: what the benchmarks that time recording share.

#include <sqlite3.h>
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
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvel::bench {

inline double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Median / max of the rounds' times, or how many rounds gave none.
inline std::string spread(const std::vector<double>& v, int rounds) {
    if (static_cast<int>(v.size()) < rounds) return "missing " + std::to_string(rounds - static_cast<int>(v.size()));
    auto s = v;
    std::sort(s.begin(), s.end());
    char buf[64];
    std::snprintf(buf, sizeof buf, "%6.0f / %6.0f", s[s.size() / 2], s.back());
    return buf;
}

// A new directory named `prefix` plus a unique suffix below `base` (the
// system's temporary directory when empty); nothing, said on stderr, when
// it cannot be made.
// A process's anonymous memory (smaps_rollup) in KiB, -1 when unknown.
inline long anonymous_kb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("Anonymous:", 0) == 0) return std::atol(line.c_str() + 10);
    return -1;
}

inline std::optional<std::filesystem::path> fresh_dir(const char* base, const std::string& prefix) {
    std::filesystem::path b = base && *base ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
    std::string tmpl = (b / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return std::nullopt;
    }
    return std::filesystem::path(tmpl);
}

struct Host {
    std::filesystem::path home;
    // Set in the child after the home's own variables.
    std::vector<std::pair<std::string, std::string>> env;
    pid_t pid = -1;
    int in_fd = -1;
    std::atomic<bool> sampling{false};
    std::atomic<long> max_rss_kb{0};
    std::thread sampler;

    explicit Host(std::filesystem::path h) : home(std::move(h)) {}
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    ~Host() {
        stop_sampling();
        if (pid > 0) {
            if (in_fd >= 0) ::close(in_fd);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // With `sample`, resident memory is read every 5 ms besides the
    // kernel's high-water mark, which a bench may reset.
    void start(bool sample = true) {
        int in[2];
        if (::pipe(in) != 0) std::abort();
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::close(in[1]);
            int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 1);
            int err = ::open((home / "headless.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, 2);
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
            ::setenv("NO_COLOR", "1", 1);
            for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            // Another build's host, to compare with it in the same minutes.
            const char* bin = std::getenv("KORVEL_BENCH_HEADLESS");
            if (!bin || !*bin) bin = KORVEL_HEADLESS_BIN;
            ::execl(bin, bin, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        in_fd = in[1];
        if (!sample) return;
        sampling = true;
        sampler = std::thread([this] {
            while (sampling) {
                long rss = status_kb("VmRSS:");
                if (rss > max_rss_kb) max_rss_kb = rss;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    void stop_sampling() {
        sampling = false;
        if (sampler.joinable()) sampler.join();
    }
    long status_kb(const char* key) const {
        std::ifstream f("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
        return 0;
    }
    // The peak resident memory so far.
    long peak_kb() {
        long peak = status_kb("VmHWM:");
        if (peak > max_rss_kb) max_rss_kb = peak;
        return max_rss_kb;
    }
    std::string err_text() const {
        std::ifstream f(home / "headless.stderr");
        return std::string((std::istreambuf_iterator<char>(f)), {});
    }
    // Whether every named watcher ("Claude Code", ...) said it started.
    bool watchers_started(std::initializer_list<const char*> names) const {
        auto e = err_text();
        for (const char* w : names)
            if (e.find(std::string(w) + " watcher started automatically") == std::string::npos) return false;
        return true;
    }
    // Milliseconds from closing stdin until the process ended; -1 after 60 s.
    double close_and_wait() {
        peak_kb();
        stop_sampling();
        auto t0 = std::chrono::steady_clock::now();
        ::close(in_fd);
        in_fd = -1;
        while (ms_since(t0) < 60000) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return ms_since(t0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return -1;
    }
};

// Opened read-only on first use, once the host has made the file.
class Db {
public:
    explicit Db(std::filesystem::path file) : file_(std::move(file)) {}
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    ~Db() {
        if (db_) sqlite3_close(db_);
    }
    // Every row as text ("NULL" for null); `arg`, when given, binds ?1.
    std::vector<std::vector<std::string>> rows(const std::string& sql, const std::string& arg = {}) {
        std::vector<std::vector<std::string>> out;
        if (!open()) return out;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return out;
        if (!arg.empty()) sqlite3_bind_text(st, 1, arg.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> r;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                auto t = sqlite3_column_text(st, i);
                r.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
            }
            out.push_back(std::move(r));
        }
        sqlite3_finalize(st);
        return out;
    }
    // The first column of the first row; nothing without a row.
    std::optional<std::string> value(const std::string& sql, const std::string& arg = {}) {
        auto r = rows(sql, arg);
        if (r.empty() || r[0].empty()) return std::nullopt;
        return r[0][0];
    }
    int count(const std::string& sql, const std::string& arg = {}) {
        auto v = value(sql, arg);
        return v ? std::atoi(v->c_str()) : 0;
    }
    bool has_session(const std::string& session_id) {
        return value("SELECT 1 FROM agent_sessions WHERE session_id = ?", session_id).has_value();
    }

private:
    bool open() {
        if (db_) return true;
        if (!std::filesystem::exists(file_) ||
            sqlite3_open_v2(file_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db_);
            db_ = nullptr;
            return false;
        }
        sqlite3_busy_timeout(db_, 2000);
        return true;
    }
    std::filesystem::path file_;
    sqlite3* db_ = nullptr;
};

}  // namespace korvel::bench
