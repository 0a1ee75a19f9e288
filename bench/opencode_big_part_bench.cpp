// OpenCode recording beside big sessions, through korvel-headless. One
// fresh host per case, only the OpenCode watcher enabled:
//   - floor: nothing big;
//   - a session with one 63 MB text part;
//   - a session with 40 parts of 60 MB;
//   - a session of 20,000 messages (one small part each);
//   - a session with one 500 MB part (past the bound of one record).
// In each, the big session is written first, then three small sessions
// one after another, each once the one before is in the database. Prints
// for every case the delay from writing a small session until it is
// recorded (median / max; OpenCode converts a session once it has been
// quiet for 2 s), when the big one was recorded, the host's peak resident
// memory and the lines the provider log gained.
// Usage: opencode_big_part_bench [--busy] [DIR]
//   --busy: keeps all but one of the processors busy meanwhile
//   DIR:    where the homes go, default /tmp (about 2.5 GB of disk)

#include <fcntl.h>
#include <signal.h>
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
#include <functional>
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

struct Layout {
    fs::path home, work, storage;
    explicit Layout(const fs::path& h)
        : home(h), work(h / "work" / "proj"), storage(h / ".local" / "share" / "opencode" / "storage") {}
    void prepare() const {
        fs::create_directories(work);
        write_text(storage / "project" / "p1.json", "{\"id\":\"p1\",\"worktree\":\"" + work.string() + "\",\"time\":{}}");
        write_text(home / ".korvel" / "providers" / "opencode.json", provider_json("~/.local/share/opencode"));
        for (const char* off : {"claude-code", "codex", "github-copilot", "gemini-code"})
            write_text(home / ".korvel" / "providers" / (std::string(off) + ".json"),
                       "{\"enabled\": false, \"projectSelection\": \"ALL\", \"selectedProjects\": [], \"syncMode\": "
                       "\"Nothing\"}");
    }
    void session(const std::string& id) const {
        write_text(storage / "session" / "p1" / (id + ".json"), "{\"id\":\"" + id + "\",\"projectID\":\"p1\",\"time\":{}}");
    }
    void message(const std::string& session_id, const std::string& id, long long ms) const {
        write_text(storage / "message" / session_id / (id + ".json"),
                   "{\"id\":\"" + id + "\",\"role\":\"user\",\"sessionID\":\"" + session_id +
                       "\",\"time\":{\"created\":" + std::to_string(ms) + "}}");
    }
    // A text part whose text is `bytes` long, written in 1 MiB pieces.
    void text_part(const std::string& session_id, const std::string& message_id, const std::string& id,
                   std::uint64_t bytes, long long ms) const {
        fs::path p = storage / "part" / message_id / (id + ".json");
        fs::create_directories(p.parent_path());
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f << "{\"id\":\"" << id << "\",\"type\":\"text\",\"messageID\":\"" << message_id << "\",\"sessionID\":\""
          << session_id << "\",\"time\":{\"start\":" << ms << "},\"text\":\"";
        std::string block(1 << 20, 'x');
        for (std::uint64_t left = bytes; left > 0;) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
            f.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
        f << "\"}";
    }
};

struct Case {
    const char* name;
    std::function<void(const Layout&)> write_big;  // null: the floor
};

struct Figures {
    std::vector<double> delay_ms;
    double big_ms = -1;  // when the big session was recorded, from the start of its writing
    double write_ms = 0;
    long peak_rss_kb = 0;
    int log_lines = 0, warn_lines = 0, error_lines = 0;
    std::vector<std::string> notable;  // the WARN and ERROR lines, shortened
};

Figures run_case(const fs::path& root, int index, const Case& c) {
    Figures fig;
    Layout l(root / ("case" + std::to_string(index)));
    l.prepare();
    Host host(l.home);
    host.start();
    Db db(l.home / ".config" / "com.korvel.desktop" / "korvel.db");
    if (!wait_for([&] { return host.err_text().find("OpenCode watcher started automatically") != std::string::npos; },
                  60s)) {
        std::fprintf(stderr, "%s: the watcher did not start\n%s\n", c.name, host.err_text().c_str());
        std::exit(1);
    }
    const std::string big_id = "ses_big";
    auto big_t0 = Clock::now();
    if (c.write_big) {
        c.write_big(l);
        fig.write_ms = ms_since(big_t0);
    }
    for (int round = 0; round < 3; ++round) {
        const std::string id = "ses_small" + std::to_string(round), msg = "msg_small" + std::to_string(round);
        auto t0 = Clock::now();
        l.session(id);
        l.message(id, msg, 1700000001000);
        l.text_part(id, msg, "prt_1", 5, 1700000001000);
        bool ok = wait_for(
            [&] {
                if (c.write_big && fig.big_ms < 0 && db.has_session(big_id)) fig.big_ms = ms_since(big_t0);
                return db.has_session(id);
            },
            60s);
        fig.delay_ms.push_back(ok ? ms_since(t0) : -1);
    }
    if (c.write_big && fig.big_ms < 0)
        wait_for(
            [&] {
                if (db.has_session(big_id)) fig.big_ms = ms_since(big_t0);
                return fig.big_ms >= 0;
            },
            60s);
    fig.peak_rss_kb = host.peak_kb();
    std::ifstream log(l.home / ".korvel" / "logs" / "opencode.log");
    for (std::string line; std::getline(log, line);) {
        ++fig.log_lines;
        bool warn = line.find("\"WARN\"") != std::string::npos, error = line.find("\"ERROR\"") != std::string::npos;
        fig.warn_lines += warn;
        fig.error_lines += error;
        if (warn || error) fig.notable.push_back(line.substr(0, 300));
    }
    std::error_code ec;
    fs::remove_all(l.home, ec);
    return fig;
}

std::string spread(const std::vector<double>& v) {
    auto s = v;
    std::sort(s.begin(), s.end());
    if (s.empty() || s.front() < 0) return "missing";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%5.0f / %5.0f", s[s.size() / 2], s.back());
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    bool busy = false;
    fs::path base = fs::temp_directory_path();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--busy") == 0)
            busy = true;
        else
            base = argv[i];
    }
    std::string tmpl = (base / "korvel-oc-big-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = tmpl;

    std::atomic<bool> spinning{busy};
    std::vector<std::thread> load;
    if (busy) {
        unsigned n = std::max(1u, std::thread::hardware_concurrency()) - 1;
        for (unsigned i = 0; i < n; ++i)
            load.emplace_back([&] {
                volatile std::uint64_t x = 0;
                while (spinning.load(std::memory_order_relaxed)) x = x + 1;
            });
    }

    const std::uint64_t MB = 1000 * 1000;
    const std::vector<Case> cases = {
        {"floor", nullptr},
        {"one 63 MB part",
         [&](const Layout& l) {
             l.session("ses_big");
             l.message("ses_big", "msg_big", 1700000000000);
             l.text_part("ses_big", "msg_big", "prt_big", 63 * MB, 1700000000000);
         }},
        {"40 parts of 60 MB",
         [&](const Layout& l) {
             l.session("ses_big");
             l.message("ses_big", "msg_big", 1700000000000);
             for (int i = 0; i < 40; ++i)
                 l.text_part("ses_big", "msg_big", "prt_" + std::to_string(i), 60 * MB, 1700000000000 + i);
         }},
        {"20,000 messages",
         [&](const Layout& l) {
             l.session("ses_big");
             for (int i = 0; i < 20000; ++i) {
                 const std::string m = "msg_" + std::to_string(i);
                 l.message("ses_big", m, 1700000000000 + i);
                 l.text_part("ses_big", m, "prt_1", 40, 1700000000000 + i);
             }
         }},
        {"one 500 MB part",
         [&](const Layout& l) {
             l.session("ses_big");
             l.message("ses_big", "msg_big", 1700000000000);
             l.text_part("ses_big", "msg_big", "prt_big", 500 * MB, 1700000000000);
         }},
    };
    std::printf("OpenCode beside big sessions, one fresh host per case%s\n", busy ? ", the machine kept busy" : "");
    std::printf("%-20s %16s %10s %12s %10s %10s %14s\n", "case", "small, ms med/max", "write, ms", "big rec., ms",
                "peak MiB", "log lines", "warn / error");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Figures f = run_case(root, static_cast<int>(i), cases[i]);
        char big[32] = "-";
        if (cases[i].write_big) std::snprintf(big, sizeof big, "%.0f", f.big_ms);
        std::printf("%-20s %16s %10.0f %12s %10.1f %10d %7d / %d\n", cases[i].name, spread(f.delay_ms).c_str(), f.write_ms,
                    big, f.peak_rss_kb / 1024.0, f.log_lines, f.warn_lines, f.error_lines);
        for (const auto& line : f.notable) std::printf("    %s\n", line.c_str());
        std::fflush(stdout);
    }
    spinning = false;
    for (auto& t : load) t.join();
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
