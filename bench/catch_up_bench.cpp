// Gemini chats written while the program was not running, recorded at
// start, beside one big chat written then too. Through korvel-headless with
// only Gemini Code enabled; one fresh host per case:
//   - floor: small chats only;
//   - 63 MB of many messages beside them.
// Prints when the last small chat is in the database (from the host's
// start: the watcher's start, which comes first, is in it), when the big
// one is, and the host's peak resident memory. Three rounds.
// Usage: catch_up_bench [DIR]   (DIR: where the homes go, default /tmp;
//                                KEEP=1 leaves the homes and their logs)

#include <fcntl.h>
#include <sqlite3.h>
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
#include <string>
#include <thread>
#include <vector>

#include "headless_home.hpp"
#include "providers/gemini_code/identity.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace korvel::bench;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

long status_kb(pid_t pid, const char* key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return 0;
}

// How many of the sessions are in the store; opened once it exists.
class Store {
public:
    explicit Store(fs::path file) : file_(std::move(file)) {}
    ~Store() { sqlite3_close(db_); }
    bool has(const std::string& id) {
        if (!db_ && (!fs::exists(file_) || sqlite3_open_v2(file_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)) {
            sqlite3_close(db_);
            db_ = nullptr;
            return false;
        }
        sqlite3_busy_timeout(db_, 2000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, "SELECT 1 FROM agent_sessions WHERE session_id = ?", -1, &st, nullptr) != SQLITE_OK)
            return false;
        sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        bool found = sqlite3_step(st) == SQLITE_ROW;
        sqlite3_finalize(st);
        return found;
    }

private:
    fs::path file_;
    sqlite3* db_ = nullptr;
};

std::string message(std::size_t i, const std::string& content) {
    return "{\"id\":\"m" + std::to_string(i) + "\",\"timestamp\":\"2025-03-09T10:00:01.000Z\",\"type\":\"" +
           (i % 2 ? "gemini" : "user") + "\",\"content\":\"" + content + "\"}";
}

std::string head(const std::string& hash, const std::string& id) {
    return "{\"sessionId\":\"" + id + "\",\"projectHash\":\"" + hash +
           "\",\"startTime\":\"2025-03-09T10:00:00.000Z\",\"lastUpdated\":\"2025-03-09T10:00:07.500Z\",\"messages\":[";
}

void write_big(const fs::path& file, const std::string& hash) {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f << head(hash, "big");
    const std::string text(900, 'a');
    std::size_t written = 0;
    for (std::size_t i = 0; written < 63'000'000; ++i) {
        std::string m = (i ? "," : "") + message(i, text);
        written += m.size();
        f << m;
    }
    f << "]}";
}

struct Result {
    double smalls_ms = -1, big_ms = -1;
    long peak_rss_kb = 0;
};

constexpr int kSmall = 8;

Result run_case(const fs::path& root, const std::string& name, bool with_big) {
    Result r;
    const fs::path home = root / name;
    const std::string work = (home / "work" / "proj").string();
    const std::string hash = korvel::providers::gemini_code::sha256_hex(work);
    const fs::path chats = home / ".gemini" / "tmp" / hash / "chats";
    fs::create_directories(chats);
    fs::create_directories(work);
    write_text(home / ".korvel" / "providers" / "gemini-code.json", provider_json("~/.gemini"));
    const std::string big_id = "session-2025-03-09T09-00-big";
    if (with_big) write_big(chats / (big_id + ".json"), hash);
    std::vector<std::string> smalls;
    for (int i = 0; i < kSmall; ++i) {
        smalls.push_back("session-2025-03-09T10-00-small" + std::to_string(i));
        write_text(chats / (smalls.back() + ".json"), head(hash, smalls.back()) + message(0, "edit " + work + "/a.txt") + "]}");
    }

    // Written long before the start, as such files are: not left for the
    // host's first flush to write out.
    ::sync();
    int in[2];
    if (::pipe(in) != 0) std::abort();
    const auto t0 = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::close(in[1]);
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        int err = ::open((home / "headless.stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(err, 2);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        ::setenv("NO_COLOR", "1", 1);
        ::execl(KORVEL_HEADLESS_BIN, KORVEL_HEADLESS_BIN, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    std::atomic<bool> sampling{true};
    std::atomic<long> peak{0};
    std::thread sampler([&] {
        while (sampling) {
            peak = std::max(peak.load(), status_kb(pid, "VmRSS:"));
            std::this_thread::sleep_for(5ms);
        }
    });
    Store store(home / ".config" / "com.korvel.desktop" / "korvel.db");
    bool big_seen = !with_big;
    std::size_t next = 0;  // smalls found so far, in any order
    std::vector<bool> found(kSmall, false);
    wait_for(
        [&] {
            if (!big_seen && store.has(big_id)) {
                big_seen = true;
                r.big_ms = ms_since(t0);
            }
            for (int i = 0; i < kSmall; ++i)
                if (!found[i] && store.has(smalls[i])) {
                    found[i] = true;
                    if (++next == kSmall) r.smalls_ms = ms_since(t0);
                }
            return big_seen && next == kSmall;
        },
        60s);
    peak = std::max(peak.load(), status_kb(pid, "VmHWM:"));
    sampling = false;
    sampler.join();
    r.peak_rss_kb = peak;
    ::close(in[1]);
    ::waitpid(pid, nullptr, 0);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    std::string tmpl = (base / "korvel-catch-up-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = tmpl;
    std::printf("%-26s %22s %14s %14s\n", "case", "all small chats ms", "big chat ms", "peak RSS MiB");
    int n = 0;
    for (int round = 0; round < 3; ++round)
        for (bool with_big : {false, true}) {
            const std::string name = "case" + std::to_string(n++);
            Result r = run_case(root, name, with_big);
            char bigms[32] = "-";
            if (r.big_ms >= 0) std::snprintf(bigms, sizeof bigms, "%.0f", r.big_ms);
            std::printf("%-26s %22.0f %14s %14.1f\n", with_big ? "beside a 63 MB chat" : "floor: small chats only",
                        r.smalls_ms, bigms, r.peak_rss_kb / 1024.0);
            std::fflush(stdout);
            std::error_code ec;
            if (!std::getenv("KEEP")) fs::remove_all(root / name, ec);
        }
    std::error_code ec;
    if (!std::getenv("KEEP")) fs::remove_all(root, ec);
    return 0;
}
