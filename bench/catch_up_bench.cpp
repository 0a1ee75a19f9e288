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
#include "headless_host.hpp"
#include "providers/gemini_code/identity.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace korvel::bench;

namespace {

void write_big(const fs::path& file, const std::string& hash) {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f << gemini_chat_head(hash, "big");
    const std::string text(900, 'a');
    std::size_t written = 0;
    for (std::size_t i = 0; written < 63'000'000; ++i) {
        std::string m = (i ? "," : "") + gemini_message(i, text);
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
        write_text(chats / (smalls.back() + ".json"), gemini_chat_head(hash, smalls.back()) + gemini_message(0, "edit " + work + "/a.txt") + "]}");
    }

    // Written long before the start, as such files are: not left for the
    // host's first flush to write out.
    ::sync();
    Host host(home);
    const auto t0 = Clock::now();
    host.start();
    Db store(home / ".config" / "com.korvel.desktop" / "korvel.db");
    bool big_seen = !with_big;
    std::size_t next = 0;  // smalls found so far, in any order
    std::vector<bool> found(kSmall, false);
    wait_for(
        [&] {
            if (!big_seen && store.has_session(big_id)) {
                big_seen = true;
                r.big_ms = ms_since(t0);
            }
            for (int i = 0; i < kSmall; ++i)
                if (!found[i] && store.has_session(smalls[i])) {
                    found[i] = true;
                    if (++next == kSmall) r.smalls_ms = ms_since(t0);
                }
            return big_seen && next == kSmall;
        },
        60s);
    host.close_and_wait();
    r.peak_rss_kb = host.max_rss_kb;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    auto made = fresh_dir(argc > 1 ? argv[1] : nullptr, "korvel-catch-up");
    if (!made) return 1;
    const fs::path root = *made;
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
