// Gemini chats beside one big chat, through korvel-headless with only the
// Gemini Code watcher running. One fresh host per case:
//   - floor: small chats only;
//   - 63 MB of many messages, 63 MB in one message text, 500 MB of many
//     messages (over the size cap; written in 1 MiB pieces, as a long write
//     reaches the watcher).
// Each of three rounds rewrites the big chat whole, as Gemini Code does,
// then writes a small chat. Prints the delay from the small chat's write
// until it is in the database, when the big chat was recorded, the host's
// peak resident memory and the lines the big chat left in the provider log.
// Usage: gemini_big_chat_bench [DIR]   (DIR: where the homes go, default /tmp;
//                                       about 700 MB of disk at the peak)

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
#include "providers/gemini_code/identity.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace korvel::bench;

namespace {

enum class Big { None, ManyMessages, OneString, OverCap };

// Writes the big chat in 1 MiB pieces.
void write_big(const fs::path& file, const std::string& hash, Big kind) {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    std::string piece = gemini_chat_head(hash, "big");
    auto put = [&](const std::string& s) {
        piece += s;
        if (piece.size() >= (1u << 20)) {
            f << piece;
            f.flush();
            piece.clear();
        }
    };
    if (kind == Big::OneString) {
        put("{\"id\":\"m0\",\"timestamp\":\"2025-03-09T10:00:01.000Z\",\"type\":\"user\",\"content\":\"");
        const std::string block(1 << 20, 'x');
        for (int i = 0; i < 60; ++i) put(block);
        put("\"}");
    } else {
        const std::size_t target = kind == Big::ManyMessages ? 63'000'000 : 500'000'000;
        const std::string text(900, 'a');
        std::size_t written = 0;
        for (std::size_t i = 0; written < target; ++i) {
            std::string m = (i ? "," : "") + gemini_message(i, text);
            written += m.size();
            put(m);
        }
    }
    put("]}");
    f << piece;
}

struct Result {
    std::vector<double> small_ms;
    double big_ms = -1;  // from the end of the first big write until recorded
    long peak_rss_kb = 0;
    int big_log_lines = 0, log_lines = 0;
};

Result run_case(const fs::path& root, const std::string& name, Big kind) {
    Result r;
    const fs::path home = root / name;
    const std::string work = (home / "work" / "proj").string();
    const std::string hash = korvel::providers::gemini_code::sha256_hex(work);
    const fs::path chats = home / ".gemini" / "tmp" / hash / "chats";
    fs::create_directories(chats);
    fs::create_directories(work);
    write_text(home / ".korvel" / "providers" / "gemini-code.json", provider_json("~/.gemini"));

    Host host(home);
    host.start();
    if (!wait_for([&] { return host.err_text().find("Gemini Code watcher started automatically") != std::string::npos; },
                  60s)) {
        std::fprintf(stderr, "%s: the watcher did not start\n%s\n", name.c_str(), host.err_text().c_str());
        std::exit(1);
    }
    Db store(home / ".config" / "com.korvel.desktop" / "korvel.db");
    const fs::path big = chats / "session-2025-03-09T09-00-big.json";
    bool big_recorded = false;
    Clock::time_point big_end;
    for (int round = 0; round < 3; ++round) {
        if (kind != Big::None) {
            write_big(big, hash, kind);
            if (round == 0) big_end = Clock::now();
        }
        const std::string id = "session-2025-03-09T10-00-small" + std::to_string(round);
        auto t0 = Clock::now();
        write_text(chats / (id + ".json"), gemini_chat_head(hash, id) + gemini_message(0, "edit " + work + "/a.txt") + "]}");
        bool ok = wait_for(
            [&] {
                if (kind != Big::None && kind != Big::OverCap && !big_recorded && store.has_session("session-2025-03-09T09-00-big")) {
                    big_recorded = true;
                    r.big_ms = ms_since(big_end);
                }
                return store.has_session(id);
            },
            60s);
        r.small_ms.push_back(ok ? ms_since(t0) : -1);
    }
    if (kind == Big::ManyMessages || kind == Big::OneString)
        wait_for([&] {
            if (!big_recorded && store.has_session("session-2025-03-09T09-00-big")) {
                big_recorded = true;
                r.big_ms = ms_since(big_end);
            }
            return big_recorded;
        }, 60s);
    host.close_and_wait();
    r.peak_rss_kb = host.max_rss_kb;

    std::ifstream log(home / ".korvel" / "logs" / "gemini-code.log");
    std::string line;
    while (std::getline(log, line)) {
        ++r.log_lines;
        if (line.find("big") != std::string::npos) ++r.big_log_lines;
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    auto made = fresh_dir(argc > 1 ? argv[1] : nullptr, "korvel-gemini-big");
    if (!made) return 1;
    const fs::path root = *made;
    struct Case {
        const char* name;
        Big kind;
    };
    const Case cases[] = {{"floor", Big::None},
                          {"63 MB, many messages", Big::ManyMessages},
                          {"63 MB, one string", Big::OneString},
                          {"500 MB, over the cap", Big::OverCap}};
    std::printf("%-22s %22s %14s %14s %18s\n", "case", "small chat ms (3 rds)", "big chat ms", "peak RSS MiB",
                "log lines (big)");
    int n = 0;
    for (const auto& c : cases) {
        Result r = run_case(root, "case" + std::to_string(n++), c.kind);
        char small[64];
        std::snprintf(small, sizeof small, "%.0f / %.0f / %.0f", r.small_ms[0], r.small_ms[1], r.small_ms[2]);
        char bigms[32] = "-";
        if (r.big_ms >= 0) std::snprintf(bigms, sizeof bigms, "%.0f", r.big_ms);
        std::printf("%-22s %22s %14s %14.1f %11d (%d)\n", c.name, small, bigms, r.peak_rss_kb / 1024.0, r.log_lines,
                    r.big_log_lines);
        std::fflush(stdout);
        std::error_code ec;
        fs::remove_all(root / ("case" + std::to_string(n - 1)), ec);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
